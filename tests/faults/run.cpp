// One run of the campaign: a fresh simulated PC, the scenario of a seed,
// the stage's main sequence, and the invariants after it.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "invariants.h"

namespace faults {

// Plays one seed from start to finish and turns what happened into a result or a readable report.
// Constructing a one_run does the work: it resets the global simulated PC, restores the image's
// header, applies the scenario, runs the stage and checks the invariants. run_seed keeps only the
// result, while describe runs the seed again and reads the simulator's state before the next
// reset. The PC and the stage's variables are global, so runs must follow one another, never
// overlap.
const char *ending_name(ending e)
{
	switch (e) {
	case ending::handed_over: return "handed over";
	case ending::halted_cpu: return "halted: processor refused";
	case ending::halted_a20: return "halted: A20 not responding";
	case ending::waiting_key: return "waiting for a key at the menu";
	case ending::waiting_clock: return "waiting for a stopped clock at the menu";
	case ending::halted_other: return "halted without a fatal message";
	case ending::returned: return "main returned";
	case ending::fault: return "access the PC refuses";
	case ending::endless: return "no end in sight";
	case ending::count: break;
	}
	return "?";
}

// Folds the ending and the seen words into one number, FNV-1a style but a word at a time. Order
// counts, and runs with equal seen words but different endings get different values.
uint64_t run_result::path() const
{
	uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t)end;
	for (uint32_t s : seen) {
		h ^= s;
		h *= 0x100000001b3ull;
	}
	return h;
}

namespace {

// The image's header bytes, read once.
const setup_header &image_header(const std::string &path)
{
	// The cache is keyed by path alone: a file changed on disk during the process is not read
	// again. A miss resets the PC and overwrites hdr, so call this before setting anything up.
	static std::string loaded;
	static setup_header h;
	if (loaded != path) {
		sim::reset();
		sim::load_header(path);
		h = hdr;
		loaded = path;
	}
	return h;
}

struct one_run {
	scenario sc;
	run_result res;

	one_run(uint64_t seed, const run_options &opt) : sc(seed)
	{
		res.seed = seed;
		const setup_header &image = image_header(opt.setup_bin);
		sim::reset();
		hdr = image;
		try {
			sc.apply();
			sim::pc().keep_records = opt.trace;
		} catch (const std::exception &e) {
			// The stage never ran: seen and facts stay unfilled, and the failure text tells this
			// from a real return of main.
			res.end = ending::returned;
			res.failures.push_back(std::string("the scenario could not be set up: ") + e.what());
			return;
		}

		// Taken only after apply(), so the scenario's own writes belong to the starting state and
		// are not held against the stage.
		watch w(sc);
		try {
			sim::outcome o = sim::run();
			res.end = o.end == sim::outcome::handed_over ? ending::handed_over
				  : o.end == sim::outcome::halted    ? halt_kind()
								     : ending::returned;
		} catch (const waiting &wt) {
			// Waiting is a legitimate ending, so unlike a fault it adds no failure.
			res.end = wt.kind;
		} catch (const sim::fault &f) {
			std::string what = f.what();
			// The kind is told by the fault's wording: changing that text in the simulator would
			// turn endless runs into plain faults.
			res.end = what.find("firmware calls") != std::string::npos ? ending::endless
										      : ending::fault;
			res.detail = what;
			res.failures.push_back(what);
		}
		// The UART's class counts when a console was set up; A20's when the
		// run reached the switch to protected mode.
		sc.seen[A_UART] = 1u << (early_serial_base ? sc.cls[A_UART] : U_NONE);
		for (const sim::cpu_event &e : sim::pc().events)
			if (e.kind == sim::cpu_event::cli || e.kind == sim::cpu_event::hook)
				sc.mark(A_A20);
		w.check(sc, res.end, res.failures);
		res.seen = sc.seen;
		sim::machine &m = sim::pc();
		res.facts.cols = boot_params.screen_info.orig_video_cols;
		res.facts.lines = boot_params.screen_info.orig_video_lines;
		// heap_end is a host pointer into the simulated memory; subtracting the setup segment's
		// base gives the stage's own offset.
		res.facts.heap_end = (uint32_t)(heap_end - reinterpret_cast<char *>(&m.memory[m.setup_base()]));
		res.facts.stack_pointer = m.stack_pointer;
	}

	~one_run()
	{
		sim::machine &m = sim::pc();
		m.fw.script = nullptr; // they refer to this run's scenario
		m.port_script = nullptr;
	}
};

std::string escaped(const std::string &s)
{
	std::string out;
	// Unsigned, so that bytes from 0x80 up print as two hex digits: 0xe9 becomes \xe9.
	for (unsigned char c : s) {
		if (c == '\n')
			out += "\\n\n";
		else if (c == '\r')
			out += "\\r";
		else if (c < 0x20 || c >= 0x7f) {
			char b[8];
			snprintf(b, sizeof(b), "\\x%02x", c);
			out += b;
		} else
			out += (char)c;
	}
	return out;
}

} // namespace

run_result run_seed(uint64_t seed, const run_options &opt)
{
	one_run r(seed, opt);
	return r.res;
}

std::string describe(uint64_t seed, const run_options &opt)
{
	one_run r(seed, opt);
	std::ostringstream os;
	const std::vector<area> &as = areas();
	os << "seed " << seed << ": " << ending_name(r.res.end) << "\n";
	os << "scenario (class drawn, [met]):\n";
	for (size_t a = 0; a < as.size(); a++)
		os << "  " << as[a].name << ": " << as[a].classes[r.sc.cls[a]]
		   << (r.res.seen[a] ? "  [met]" : "") << "\n";
	os << "setup segment 0x" << std::hex << r.sc.setup_seg << ", stack 0x" << r.sc.stack_pointer
	   << ", heap_end_ptr 0x" << hdr.heap_end_ptr << ", loadflags 0x" << +hdr.loadflags
	   << ", cmd_line_ptr 0x" << boot_params.hdr.cmd_line_ptr << ", vid_mode 0x" << hdr.vid_mode
	   << std::dec << "\n";
	if (r.sc.cmdline_linear) {
		std::string line;
		for (u32 a = r.sc.cmdline_linear; a < r.sc.cmdline_linear + 300 && sim::pc().memory[a]; a++)
			line += (char)sim::pc().memory[a];
		os << "command line (at most 300 bytes): \"" << escaped(line) << "\"\n";
		// The values the stage took, read again by its own scanner.
		for (const char *opt : {"earlyprintk", "console"}) {
			// n is the value's full length, not what fitted: a 100-byte value shows 63 characters
			// and "(100 bytes)". Negative means the option is absent.
			char value[64];
			int n = __cmdline_find_option(boot_params.hdr.cmd_line_ptr, opt, value, sizeof(value));
			if (n >= 0)
				os << "  " << opt << "=\"" << escaped(value) << "\" (" << n << " bytes)\n";
		}
	}
	if (r.res.failures.empty())
		os << "invariants: all kept\n";
	for (const std::string &f : r.res.failures)
		os << "FAILED: " << f << "\n";
	std::vector<std::string> t = sim::pc().trace();
	// With 75 records the list starts at 15; the test keeps the subtraction from wrapping when
	// there are fewer than 60.
	size_t from = t.size() > 60 ? t.size() - 60 : 0;
	os << "last " << t.size() - from << " of " << t.size() << " records of the simulated PC:\n";
	for (size_t i = from; i < t.size(); i++)
		os << "  " << t[i] << "\n";
	os << "screen (teletype output):\n" << escaped(sim::pc().fw.screen) << "\n";
	return os.str();
}

} // namespace faults

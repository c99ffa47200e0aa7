// The fault campaign's command: runs a range of seeds (or as many as a
// time budget allows) on worker processes, and prints the figures: runs,
// endings, distinct paths, the answer classes each area met, and every
// broken invariant with the seed that reproduces it. A worker that dies
// (a sanitizer's report, a signal) or stops making progress costs only
// its seed: the rest of its share runs again without it.
//
//   fault_campaign [--seeds N] [--first S] [--seconds T] [--jobs J]
//                  [--setup SETUP_BIN] [--hang SECONDS]
//   fault_campaign --seed S [--seed S...]      replay: the scenario and the records
//
// Exit status 0 when every run kept every invariant.

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "campaign.h"

namespace {

using clk = std::chrono::steady_clock;
using faults::ending;

// The figures of a set of runs. A worker fills one with add() and sends it as text from
// serialise(); the parent folds each text into its own with merge() and enters runs that died with
// fail(). Both sides are the same program, so area and class numbers mean the same to both.
struct tally {
	uint64_t runs = 0;
	uint64_t endings[(int)ending::count + 1] = {}; // the last: crashed or hung
	std::vector<std::vector<uint64_t>> classes;    // runs that met each class
	std::unordered_set<uint64_t> paths;
	uint64_t failed_runs = 0;

	// Broken invariants by kind (the text with its numbers left out): how
	// many runs, the first seeds, and the text of the first.
	struct kind {
		uint64_t runs = 0;
		std::vector<uint64_t> seeds;
		std::string example;
	};
	std::map<std::string, kind> failures;

	// Numbers become '#', so that messages differing just in their numbers share one entry: "no
	// end after 120 s" gives "no end after # s". A digit starts a number only when no letter or
	// digit stands before it, so e820 stays, while 0x3f8 is swallowed whole.
	static std::string kind_of(const std::string &text)
	{
		std::string k;
		for (size_t i = 0; i < text.size(); i++) {
			if (isdigit((unsigned char)text[i]) && (i == 0 || !isalnum((unsigned char)text[i - 1]))) {
				while (i + 1 < text.size() && isalnum((unsigned char)text[i + 1]))
					i++;
				k += '#';
			} else {
				k += text[i];
			}
		}
		return k;
	}

	// The first text seen stays as the example and only the first eight seeds are kept, while the
	// run count goes on, so a common failure cannot swell the report.
	void fail(uint64_t seed, const std::string &text, uint64_t runs = 1)
	{
		kind &k = failures[kind_of(text)];
		if (k.seeds.empty())
			k.example = text;
		k.runs += runs;
		if (k.seeds.size() < 8)
			k.seeds.push_back(seed);
	}

	tally()
	{
		for (const faults::area &a : faults::areas())
			classes.emplace_back(a.classes.size(), 0);
	}

	void add(const faults::run_result &r)
	{
		runs++;
		endings[(int)r.end]++;
		// Bit n of an area's word stands for class n, which limits an area to 32 classes.
		for (size_t a = 0; a < r.seen.size(); a++)
			for (size_t c = 0; c < classes[a].size(); c++)
				if (r.seen[a] & (1u << c))
					classes[a][c]++;
		paths.insert(r.path());
		if (!r.failures.empty()) {
			failed_runs++;
			for (const std::string &f : r.failures)
				fail(r.seed, f);
		}
	}

	// One line per figure, for the pipe from a worker.
	std::string serialise() const
	{
		std::ostringstream os;
		os << "R " << runs << " " << failed_runs << "\n";
		for (int e = 0; e <= (int)ending::count; e++)
			os << "E " << e << " " << endings[e] << "\n";
		for (size_t a = 0; a < classes.size(); a++)
			for (size_t c = 0; c < classes[a].size(); c++)
				os << "C " << a << " " << c << " " << classes[a][c] << "\n";
		for (uint64_t p : paths)
			os << "P " << p << "\n";
		// The text goes last, after a lone bar, because it may hold spaces: merge() reads seeds up
		// to the bar and takes the rest of the line. A line break in the text would split the
		// record.
		for (const auto &[key, k] : failures) {
			os << "F " << k.runs;
			for (uint64_t seed : k.seeds)
				os << " " << seed;
			os << " | " << k.example << "\n";
		}
		return os.str();
	}

	void merge(const std::string &text)
	{
		std::istringstream is(text);
		std::string line;
		while (std::getline(is, line)) {
			std::istringstream ls(line);
			char tag;
			ls >> tag;
			if (tag == 'R') {
				uint64_t n, f;
				ls >> n >> f;
				runs += n;
				failed_runs += f;
			} else if (tag == 'E') {
				int e;
				uint64_t n;
				ls >> e >> n;
				endings[e] += n;
			} else if (tag == 'C') {
				size_t a, c;
				uint64_t n;
				ls >> a >> c >> n;
				classes[a][c] += n;
			} else if (tag == 'P') {
				uint64_t p;
				ls >> p;
				paths.insert(p);
			} else if (tag == 'F') {
				uint64_t runs;
				ls >> runs;
				std::vector<uint64_t> seeds;
				std::string w;
				while (ls >> w && w != "|")
					seeds.push_back(strtoull(w.c_str(), nullptr, 10));
				std::string example;
				std::getline(ls, example);
				example = example.substr(example.empty() ? 0 : 1);
				kind &k = failures[kind_of(example)];
				if (k.seeds.empty())
					k.example = example;
				k.runs += runs;
				for (uint64_t seed : seeds)
					if (k.seeds.size() < 8)
						k.seeds.push_back(seed);
			}
		}
	}
};

// What a worker tells its parent while it runs: the seed it is on.
struct progress {
	// Set before the run starts, so that after a death or a hang the parent can read here which
	// seed to blame.
	volatile uint64_t seed;
	volatile uint64_t done; // seeds finished
};

// One slot of the pool. The share runs from first up to, but not including, end; skip holds the
// seeds that stopped earlier tries of this same share; a pid of -1 marks an idle slot.
struct worker {
	pid_t pid = -1;
	int fd = -1;
	uint64_t first = 0, end = 0;
	std::set<uint64_t> skip;
	std::string out;
	uint64_t last_done = 0;
	clk::time_point last_change;
	progress *prog = nullptr;
};

[[noreturn]] void usage(const char *why)
{
	fprintf(stderr,
		"fault_campaign: %s\n"
		"usage: fault_campaign [--seeds N] [--first S] [--seconds T] [--jobs J]\n"
		"                      [--setup SETUP_BIN] [--hang SECONDS]\n"
		"       fault_campaign --seed S [--seed S ...]\n",
		why);
	exit(2);
}

// The worker's whole life. The figures are sent after the last seed, so a worker that dies during
// a run has sent nothing, and its share can run again without counting a run twice. It leaves
// through _exit, which does not flush the stdio buffers copied from the parent.
void run_share(const faults::run_options &opt, uint64_t first, uint64_t end,
	       const std::set<uint64_t> &skip, progress *prog, int fd)
{
	tally t;
	for (uint64_t s = first; s < end; s++) {
		prog->seed = s;
		if (!skip.count(s))
			t.add(faults::run_seed(s, opt));
		// Skipped seeds count as finished too, so done keeps moving.
		prog->done = s - first + 1;
	}
	std::string text = t.serialise();
	// A pipe may take less than it is offered, so the loop sends the rest.
	for (size_t off = 0; off < text.size();) {
		ssize_t n = write(fd, text.data() + off, text.size() - off);
		if (n <= 0)
			_exit(3);
		off += (size_t)n;
	}
	close(fd);
	_exit(0);
}

// Starts the share that w names, for the first time or again: the caller has set first, end and
// skip. The progress is reset before the fork, so that nothing left by the slot's earlier worker
// is taken for the new one's.
void start(worker &w, const faults::run_options &opt, progress *prog)
{
	int p[2];
	if (pipe(p))
		perror("pipe"), exit(2);
	fflush(stdout);
	fflush(stderr);
	w.prog = prog;
	prog->seed = w.first;
	prog->done = 0;
	w.out.clear();
	w.last_done = 0;
	w.last_change = clk::now();
	w.pid = fork();
	if (w.pid < 0)
		perror("fork"), exit(2);
	if (w.pid == 0) {
		close(p[0]);
		run_share(opt, w.first, w.end, w.skip, prog, p[1]);
	}
	// With the write end still open here, read would never see the end of the data. Closing it
	// before the next fork also keeps it out of later workers.
	close(p[1]);
	w.fd = p[0];
}

void print_figures(const tally &t, uint64_t first, double seconds, int jobs, bool budget)
{
	const std::vector<faults::area> &as = faults::areas();
	printf("Fault campaign: %llu runs (seeds from %llu%s) in %.1f s on %d worker%s, %.0f runs/s\n",
	       (unsigned long long)t.runs, (unsigned long long)first, budget ? ", time budget" : "",
	       seconds, jobs, jobs == 1 ? "" : "s", seconds > 0 ? t.runs / seconds : 0.0);
	printf("Endings:\n");
	for (int e = 0; e <= (int)ending::count; e++) {
		if (!t.endings[e])
			continue;
		const char *name = e == (int)ending::count ? "crashed or hung" : faults::ending_name((ending)e);
		printf("  %-42s %llu\n", name, (unsigned long long)t.endings[e]);
	}
	printf("Distinct paths (the classes met in every area, and the ending): %zu\n", t.paths.size());
	printf("Answer classes met (runs):\n");
	for (size_t a = 0; a < as.size(); a++) {
		std::string line = std::string("  ") + as[a].name + ":";
		unsigned met = 0;
		for (size_t c = 0; c < as[a].classes.size(); c++) {
			line += std::string(" ") + as[a].classes[c] + " " + std::to_string(t.classes[a][c]);
			met += t.classes[a][c] != 0;
		}
		printf("%s  (%u of %zu)\n", line.c_str(), met, as[a].classes.size());
	}
	printf("Invariant failures: %llu run%s\n", (unsigned long long)t.failed_runs,
	       t.failed_runs == 1 ? "" : "s");
	for (const auto &[key, k] : t.failures) {
		printf("  %llu run%s: %s\n    seeds:", (unsigned long long)k.runs, k.runs == 1 ? "" : "s",
		       k.example.c_str());
		for (uint64_t seed : k.seeds)
			printf(" %llu", (unsigned long long)seed);
		printf("%s (replay: scripts/faults.sh --seed %llu)\n", k.runs > k.seeds.size() ? " ..." : "",
		       (unsigned long long)k.seeds[0]);
	}
}

} // namespace

int main(int argc, char **argv)
{
	faults::run_options opt;
#ifdef SETUP_BIN_PATH
	opt.setup_bin = SETUP_BIN_PATH;
#endif
	uint64_t seeds = 1000, first = 0;
	double budget = 0, hang = 120;
	int jobs = 1;
	std::vector<uint64_t> replay;

	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&]() -> const char * {
			if (i + 1 >= argc)
				usage(("no value after " + a).c_str());
			return argv[++i];
		};
		if (a == "--seeds")
			seeds = strtoull(value(), nullptr, 0);
		else if (a == "--first")
			first = strtoull(value(), nullptr, 0);
		else if (a == "--seconds")
			budget = atof(value());
		else if (a == "--jobs")
			jobs = std::max(1, atoi(value()));
		else if (a == "--setup")
			opt.setup_bin = value();
		else if (a == "--hang")
			hang = atof(value());
		else if (a == "--seed")
			replay.push_back(strtoull(value(), nullptr, 0));
		else
			usage(("unknown argument " + a).c_str());
	}
	if (opt.setup_bin.empty())
		usage("no setup image (--setup)");

	// A replay runs in this process, without a worker or a hang limit, so a crash ends the command
	// at that seed.
	if (!replay.empty()) {
		bool clean = true;
		opt.trace = true;
		for (uint64_t s : replay) {
			fputs(faults::describe(s, opt).c_str(), stdout);
			clean &= faults::run_seed(s, opt).failures.empty();
		}
		return clean ? 0 : 1;
	}

	// Shares of the seed range, handed out to the workers as they finish.
	constexpr uint64_t share = 500;
	// With a time budget --seeds is not used; hand_out() stops by the clock instead.
	uint64_t end = budget > 0 ? UINT64_MAX : first + seeds;
	uint64_t next = first;
	// Shared, so that what a forked worker writes is seen here and can still be read after its
	// death.
	auto *progs = static_cast<progress *>(mmap(nullptr, sizeof(progress) * jobs, PROT_READ | PROT_WRITE,
						   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (progs == MAP_FAILED)
		perror("mmap"), exit(2);

	tally total;
	std::vector<worker> ws(jobs);
	auto t0 = clk::now();
	auto elapsed = [&] { return std::chrono::duration<double>(clk::now() - t0).count(); };
	// Gives the slot the next share, or leaves it idle when seeds or time are used up: 1200 seeds
	// from 0 make the shares 0-499, 500-999 and 1000-1199. The budget is tested just here, so
	// running shares are finished even after it has passed.
	auto hand_out = [&](worker &w, int slot) {
		if (next >= end || (budget > 0 && elapsed() >= budget))
			return false;
		w.first = next;
		w.end = std::min(end, next + share);
		w.skip.clear();
		next = w.end;
		start(w, opt, &progs[slot]);
		return true;
	};
	for (int i = 0; i < jobs; i++)
		hand_out(ws[i], i);

	// Goes on until no slot has a worker. The poll list is built anew each round, as pipes change,
	// and slot_of leads from its entries back to the slots. The 200 ms limit lets the hang check
	// run while nobody writes.
	for (;;) {
		std::vector<pollfd> fds;
		std::vector<int> slot_of;
		for (int i = 0; i < jobs; i++)
			if (ws[i].pid > 0) {
				fds.push_back({ws[i].fd, POLLIN, 0});
				slot_of.push_back(i);
			}
		if (fds.empty())
			break;
		poll(fds.data(), fds.size(), 200);

		for (size_t k = 0; k < fds.size(); k++) {
			worker &w = ws[slot_of[k]];
			if (fds[k].revents & (POLLIN | POLLHUP)) {
				char buf[65536];
				ssize_t n = read(w.fd, buf, sizeof(buf));
				if (n > 0) {
					w.out.append(buf, (size_t)n);
					continue;
				}
				// The worker is done, or died.
				close(w.fd);
				int status = 0;
				waitpid(w.pid, &status, 0);
				w.pid = -1;
				// Only an exit with status 0 means that the figures are complete; otherwise
				// start() drops the text and the share runs again.
				if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
					total.merge(w.out);
					hand_out(w, slot_of[k]);
					continue;
				}
				uint64_t bad = w.prog->seed;
				std::string why = WIFSIGNALED(status)
					? "the run died of signal " + std::to_string(WTERMSIG(status))
					: "the run exited with status " + std::to_string(WEXITSTATUS(status)) +
						  " (a sanitizer's report: see stderr)";
				// The dead run is in no worker's tally, so it is counted here. If seed 37 kills
				// share 0-499, this adds one run and the next try brings the other 499.
				total.runs++;
				total.failed_runs++;
				total.endings[(int)ending::count]++;
				total.fail(bad, why);
				w.skip.insert(bad);
				start(w, opt, &progs[slot_of[k]]); // the same share, without that seed
				continue;
			}
			// No output yet: is it still moving?
			if (w.prog->done != w.last_done) {
				w.last_done = w.prog->done;
				w.last_change = clk::now();
			} else if (std::chrono::duration<double>(clk::now() - w.last_change).count() > hang) {
				uint64_t bad = w.prog->seed;
				kill(w.pid, SIGKILL);
				waitpid(w.pid, nullptr, 0);
				close(w.fd);
				w.pid = -1;
				total.runs++;
				total.failed_runs++;
				total.endings[(int)ending::count]++;
				total.fail(bad, "no end after " + std::to_string((int)hang) + " s");
				w.skip.insert(bad);
				start(w, opt, &progs[slot_of[k]]);
			}
		}
	}

	print_figures(total, first, elapsed(), jobs, budget > 0);
	return total.failed_runs ? 1 : 0;
}

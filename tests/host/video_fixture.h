// What the video tests start from: the stage as main leaves it just before
// the video step (the port table filled, the header copied into the zero
// page, a heap), a VGA display in mode 3, and helpers for keys, the heap
// and the record of firmware calls and register accesses.
#ifndef VIDEO_FIXTURE_H
#define VIDEO_FIXTURE_H

#include <initializer_list>
#include <sstream>

#include "stage_fixture.h"
#include "video.h"

// Keys as the firmware gives them: scan code and character.
constexpr u16 KEY_ENTER = 0x1c0d, KEY_SPACE = 0x3920, KEY_BACKSPACE = 0x0e08, KEY_ESC = 0x011b;
constexpr u16 KEY_F1 = 0x3b00; // a key without a character code

class Video : public Stage {
protected:
	void SetUp() override
	{
		Stage::SetUp();
		start_runtime();
		memcpy(&boot_params.hdr, &hdr, sizeof(hdr)); // vid_mode 0xFFFF, as the image has it
		give_heap(0x8000);
	}

	// Heap room from the end of data on (set_video starts HEAP there).
	static void give_heap(u32 bytes) { heap_end = _end + bytes; }

	static sim::outcome run_set_video()
	{
		return sim::run([] { set_video(); });
	}

	// The safe drivers probed, as the menu does before it is drawn (a
	// lookup probes them only as far as it has to go); the records
	// emptied, so that they show only what follows.
	void probe_safe()
	{
		probe_cards(0);
		pc.clear_records();
	}

	// Keys, shown from the given clock read on. The menu flushes the
	// keyboard before its first wait, so its keys come at read 1 or later.
	void type(std::initializer_list<u16> codes, unsigned at = 1)
	{
		for (u16 c : codes)
			pc.fw.keys.push_back({c, at});
	}
	void type(const std::string &text, unsigned at = 1)
	{
		for (char c : text)
			pc.fw.keys.push_back({(u16)(u8)c, at});
	}

	// The video firmware calls (teletype left out) and the port accesses,
	// in order: "ax=1112 bx=0000 cx=0000", "out16 0x3d4 0x0c11".
	std::vector<std::string> video_trace() const
	{
		std::vector<std::string> lines;
		size_t c = 0, p = 0;
		while (c < pc.calls.size() || p < pc.ports.size()) {
			bool call = p >= pc.ports.size() ||
				    (c < pc.calls.size() && pc.calls[c].seq < pc.ports[p].seq);
			std::ostringstream os;
			if (call) {
				const sim::bios_call &bc = pc.calls[c++];
				if (bc.int_no != 0x10 || bc.in.ah == 0x0e)
					continue;
				char s[40];
				snprintf(s, sizeof(s), "ax=%04x bx=%04x cx=%04x", bc.in.ax, bc.in.bx,
					 bc.in.cx);
				os << s;
			} else {
				os << pc.ports[p++];
			}
			lines.push_back(os.str());
		}
		return lines;
	}

	// The video firmware calls' AX values, teletype left out.
	std::vector<u16> video_functions() const
	{
		std::vector<u16> v;
		for (const sim::bios_call &bc : pc.calls)
			if (bc.int_no == 0x10 && bc.in.ah != 0x0e)
				v.push_back(bc.in.ax);
		return v;
	}

	// The mode list of a driver, as "mode:x:y:depth" in hexadecimal mode numbers.
	static std::vector<std::string> listed(const card_info &card)
	{
		std::vector<std::string> v;
		for (int i = 0; i < card.nmodes; i++) {
			const mode_info &m = card.modes[i];
			char s[32];
			snprintf(s, sizeof(s), "%03x:%dx%dx%d", m.mode, m.x, m.y, m.depth);
			v.push_back(s);
		}
		return v;
	}
};

#endif

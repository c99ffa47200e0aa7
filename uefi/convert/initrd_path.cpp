// The initrd= words; see initrd_path.h.
#include "initrd_path.h"

namespace uefi {

initrd_word next_initrd_word(const char* line, size_t from, uint16_t* out, size_t out_units)
{
	static constexpr char key[] = "initrd=";
	if (out_units)
		out[0] = 0;
	for (size_t i = from; line[i];) {
		while (line[i] == ' ')
			i++;
		size_t k = 0;
		while (key[k] && line[i + k] == key[k])
			k++;
		if (!key[k]) {
			// The command line is UTF-8 (converted from the firmware's
			// UTF-16): back to UTF-16, surrogate pairs above 0xFFFF.
			const auto* p = reinterpret_cast<const uint8_t*>(line + i + k);
			size_t n = 0;
			bool fits = out_units > 0;
			auto put = [&](uint32_t u) {
				if (n + 1 >= out_units)
					return false;
				out[n++] = static_cast<uint16_t>(u);
				return true;
			};
			while (*p && *p != ' ') {
				uint32_t c = *p++;
				int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
				c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
				for (; more && (*p & 0xC0) == 0x80; more--)
					c = (c << 6) | (*p++ & 0x3F);
				if (c == '/')
					c = '\\';
				if (fits && c >= 0x10000)
					fits = put(0xD800 + ((c - 0x10000) >> 10)) && put(0xDC00 + (c & 0x3FF));
				else if (fits)
					fits = put(c);
			}
			const size_t next = static_cast<size_t>(reinterpret_cast<const char*>(p) - line);
			if (!fits) {
				if (out_units)
					out[0] = 0;
				return {initrd_word_kind::too_long, 0, next, i + k};
			}
			out[n] = 0;
			return {n ? initrd_word_kind::path : initrd_word_kind::empty, n, next, i + k};
		}
		while (line[i] && line[i] != ' ')
			i++;
	}
	return {initrd_word_kind::none, 0, from, from};
}

} // namespace uefi

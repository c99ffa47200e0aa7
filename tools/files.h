// The files mkboot reads and the image it writes: a whole input file read
// or mapped (refusing a FIFO or a device before the first read), the
// output named by -o resolved to the regular file it stands for, and the
// image written through a temporary file and a rename, so that a failed
// run leaves that file as it was.
//
// Every function that can fail returns false and leaves one line of English
// (no trailing newline) in `err`.
#ifndef MKBOOT_FILES_H
#define MKBOOT_FILES_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h> // mode_t, dev_t, ino_t

#include "helpers.h" // bytes, byte_view

namespace mkboot {

// Read a whole regular file of 1 to max_size bytes. The file is opened
// without blocking and its type checked before any read, so that a FIFO or
// a device named by mistake fails at once instead of hanging the run. For a
// file above max_size, `out` receives its first bytes (up to 4 KiB), so that
// the caller can say what the file is.
//
// `admit`, if given, is shown the file's first bytes (up to `start_size`)
// and its size before the rest is read, and may refuse the file with one
// line in `err`: a file that is no use is never read whole.
using admit_file = std::function<bool(byte_view start, uint64_t size, std::string& err)>;
bool read_file(const std::string& path, uint64_t max_size, bytes& out, std::string& err,
	       const admit_file& admit = {}, size_t start_size = 0);

// A whole regular file mapped read-only: the inspector reads only the parts
// it checks, so a huge (or sparse) file costs no memory.
class mapped_file {
public:
	mapped_file() = default;
	mapped_file(const mapped_file&) = delete;
	mapped_file& operator=(const mapped_file&) = delete;
	~mapped_file();
	byte_view view() const { return {static_cast<const uint8_t*>(addr_), size_}; }

	// Map `path`; files above max_size are refused, saying how large they are.
	bool map(const std::string& path, uint64_t max_size, std::string& err);

private:
	void* addr_ = nullptr;
	size_t size_ = 0;
};

// Where an image named by -o is written: `path` itself, or the file that a
// chain of symbolic links ends at, with the mode bits of a file it
// replaces. Refused, with one line: an existing file that is not a regular
// file (a FIFO, a device, a directory), a directory that does not exist.
struct output_target {
	std::string path;          // the file to replace or create
	bool exists = false;
	mode_t mode = 0;           // its permission bits, when it exists
	dev_t dev = 0;
	ino_t ino = 0;
};
bool resolve_output(const std::string& path, output_target& out, std::string& err);

// Write `data` to `path` through a temporary file beside it (a short name,
// .mkboot.tmpXXXXXX in the same directory, so that `path` may have a name
// of any length a name can have), fsync and rename; on failure the
// temporary file is removed and `path` is untouched.
// `mode`: the permission bits of the new file (else 0666 less the umask).
bool write_file_atomic(const std::string& path, byte_view data, std::string& err,
		       std::optional<mode_t> mode = std::nullopt);

// Remove the temporary file of a write in progress, if any. Safe to call
// from a signal handler.
void remove_pending_temp();

} // namespace mkboot

#endif

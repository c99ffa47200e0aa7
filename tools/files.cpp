// Reading mkboot's input files and writing the image safely; see files.h.
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>    // open
#include <signal.h>   // sig_atomic_t, sigprocmask
#include <limits.h>   // PATH_MAX
#include <sys/mman.h> // mmap
#include <sys/stat.h> // fstat, lstat, fchmod, umask
#include <unistd.h>   // read, write, fsync, close, unlink, readlink

namespace mkboot {

namespace {

constexpr int SYMLINK_LIMIT = 40;           // links followed for -o, as the kernel does
constexpr char TEMP_NAME[] = ".mkboot.tmpXXXXXX"; // the temporary file beside the image

// ---------------------------------------------------------------- temp file

// The temporary file of the write in progress, for remove_pending_temp.
char pending_temp[PATH_MAX];
volatile sig_atomic_t pending_temp_set = 0;

bool write_all(int fd, byte_view data)
{
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

std::string parent_dir(const std::string& path)
{
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------- files

// The kind of a file that is not a regular one, for a message.
std::string file_type_name(mode_t m)
{
	if (S_ISDIR(m))
		return "a directory";
	if (S_ISFIFO(m))
		return "a FIFO";
	if (S_ISCHR(m))
		return "a character device";
	if (S_ISBLK(m))
		return "a block device";
	if (S_ISSOCK(m))
		return "a socket";
	return "not a regular file";
}

// Open a file for reading, refusing anything but a regular file of at
// least one byte before the first read: O_NONBLOCK keeps the open itself
// from waiting for a FIFO's writer (or a device), and for a regular file it
// changes nothing. `size`: the file's length.
int open_regular(const std::string& path, uint64_t& size, std::string& err)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		err = "cannot open: " + std::string(std::strerror(errno));
		return -1;
	}
	struct stat st;
	if (::fstat(fd, &st) != 0) {
		err = "cannot read: " + std::string(std::strerror(errno));
		::close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		err = "cannot read: is " + file_type_name(st.st_mode) + ", not a regular file";
		::close(fd);
		return -1;
	}
	if (st.st_size == 0) {
		err = "file is empty";
		::close(fd);
		return -1;
	}
	size = static_cast<uint64_t>(st.st_size);
	int flags = ::fcntl(fd, F_GETFL);
	if (flags >= 0)
		::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	return fd;
}

// Read `out` from `done` to its end.
bool read_rest(int fd, bytes& out, size_t done, std::string& err)
{
	while (done < out.size()) {
		ssize_t n = ::read(fd, out.data() + done, out.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			err = n < 0 ? "cannot read: " + std::string(std::strerror(errno))
				    : "file shrank while being read";
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

} // namespace

bool read_file(const std::string& path, uint64_t max_size, bytes& out, std::string& err,
	       const admit_file& admit, size_t start_size)
{
	out.clear();
	uint64_t size = 0;
	int fd = open_regular(path, size, err);
	if (fd < 0)
		return false;
	size_t done = 0;
	if (admit) {
		out.resize(static_cast<size_t>(std::min<uint64_t>(size, start_size)));
		if (!read_rest(fd, out, 0, err) || !admit(out, size, err)) {
			::close(fd);
			return false;
		}
		done = out.size();
	}
	if (size > max_size) {
		err = "too large (" + hex(size) + " bytes, at most " + hex(max_size) + ")";
		// The start read so far, or the first 4 KiB.
		out.resize(static_cast<size_t>(std::min<uint64_t>(size, std::max<uint64_t>(done, 4096))));
		const ssize_t n = done < out.size() ? ::read(fd, out.data() + done, out.size() - done) : 0;
		out.resize(done + (n > 0 ? static_cast<size_t>(n) : 0));
		::close(fd);
		return false;
	}
	out.resize(static_cast<size_t>(size));
	const bool ok = read_rest(fd, out, done, err);
	::close(fd);
	return ok;
}

mapped_file::~mapped_file()
{
	if (addr_)
		::munmap(addr_, size_);
}

bool mapped_file::map(const std::string& path, uint64_t max_size, std::string& err)
{
	uint64_t size = 0;
	int fd = open_regular(path, size, err);
	if (fd < 0)
		return false;
	if (size > max_size || size > SIZE_MAX) {
		err = "is " + hex(size) + " bytes, larger than any boot image (at most " + hex(max_size) + ")";
		::close(fd);
		return false;
	}
	void* a = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
	::close(fd);
	if (a == MAP_FAILED) {
		err = "cannot read: " + std::string(std::strerror(errno));
		return false;
	}
	addr_ = a;
	size_ = static_cast<size_t>(size);
	return true;
}

bool write_file_atomic(const std::string& path, byte_view data, std::string& err, std::optional<mode_t> mode)
{
	// A short name in the same directory (the rename must not cross file
	// systems): the image's own name may be as long as a name can be.
	const std::string dir = parent_dir(path);
	std::string temp = (dir == "/" ? dir : dir + "/") + TEMP_NAME;
	// Signals wait while the file is created and its name recorded: one
	// that came in between would find a file the handler does not know.
	sigset_t all, before;
	sigfillset(&all);
	::sigprocmask(SIG_BLOCK, &all, &before);
	int fd = ::mkstemp(temp.data());
	const int create_errno = errno;
	if (fd >= 0 && temp.size() < sizeof pending_temp) {
		std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
		pending_temp_set = 1;
	}
	::sigprocmask(SIG_SETMASK, &before, nullptr);
	if (fd < 0) {
		err = "cannot create a temporary file beside it: " + std::string(std::strerror(create_errno));
		return false;
	}
	auto fail = [&](const char* what) {
		err = std::string(what) + ": " + std::strerror(errno);
		if (fd >= 0)
			::close(fd);
		::unlink(temp.c_str());
		pending_temp_set = 0;
		return false;
	};
	mode_t bits;
	if (mode) {
		bits = *mode;
	} else {
		mode_t mask = ::umask(0);
		::umask(mask);
		bits = 0666 & ~mask;
	}
	if (::fchmod(fd, bits) != 0)
		return fail("cannot set the mode of the temporary file");
	if (!write_all(fd, data))
		return fail("cannot write");
	if (::fsync(fd) != 0)
		return fail("cannot sync");
	int closing = fd;
	fd = -1;
	if (::close(closing) != 0)
		return fail("cannot write");
	if (::rename(temp.c_str(), path.c_str()) != 0)
		return fail("cannot replace");
	pending_temp_set = 0;
	int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd >= 0) { // make the rename itself durable; the image is complete either way
		::fsync(dir_fd);
		::close(dir_fd);
	}
	return true;
}

void remove_pending_temp()
{
	if (pending_temp_set)
		::unlink(pending_temp);
}

bool resolve_output(const std::string& path, output_target& out, std::string& err)
{
	out = output_target{};
	std::string at = path;
	for (int links = 0;; links++) {
		struct stat st;
		if (::lstat(at.c_str(), &st) != 0) {
			if (errno != ENOENT && errno != ENOTDIR) {
				err = "cannot use " + at + ": " + std::strerror(errno);
				return false;
			}
			// A new file: its directory must be there.
			const std::string dir = parent_dir(at);
			const std::string via = at == path ? "" : "leads to " + at + ", but ";
			struct stat ds;
			if (::stat(dir.c_str(), &ds) != 0) {
				err = via + "the directory " + dir + " does not exist";
				return false;
			}
			if (!S_ISDIR(ds.st_mode)) {
				err = via + dir + " is not a directory";
				return false;
			}
			out.path = at;
			return true;
		}
		if (S_ISLNK(st.st_mode)) {
			if (links >= SYMLINK_LIMIT) {
				err = "too many levels of symbolic links";
				return false;
			}
			std::string target(PATH_MAX, '\0');
			ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
			if (n < 0 || static_cast<size_t>(n) >= target.size()) {
				err = "cannot read the symbolic link " + at;
				return false;
			}
			target.resize(static_cast<size_t>(n));
			at = target.starts_with('/') || at.find('/') == std::string::npos
				     ? target
				     : parent_dir(at) + "/" + target;
			continue;
		}
		if (!S_ISREG(st.st_mode)) {
			err = (at == path ? std::string("is ") : "leads to " + at + ", ") + file_type_name(st.st_mode) +
			      ": mkboot writes an image only to a regular file, or creates one";
			return false;
		}
		out.path = at;
		out.exists = true;
		out.mode = st.st_mode & 07777;
		out.dev = st.st_dev;
		out.ino = st.st_ino;
		return true;
	}
}

} // namespace mkboot

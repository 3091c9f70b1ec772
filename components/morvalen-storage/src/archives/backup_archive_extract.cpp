#include "morvalen_storage/backup_archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "archives/private_dirs.h"
#include "morvalen_wt/text.h"

namespace morvalen_storage {
namespace {

constexpr std::string_view kExtractWord = "extract_backup_archive";
constexpr std::string_view kRestoreWord = "restoreArchive";
constexpr std::string_view kEngineMetadataName = "WiredTiger";
constexpr size_t kReadChunk = 256 * 1024;

using Unpacked = std::expected<void, std::string>;

std::string errno_text(int err) { return std::generic_category().message(err); }

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bytes of an archive file for the tar reader: inflated when the file
// is gzip, as it is when written here, else passed through. Inflating here
// rather than in the archive library checks each gzip member's CRC and
// length, which the library reads past unchecked, so a damaged archive
// cannot be extracted as a sound one.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(kReadChunk), out_(kReadChunk) {}
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  ~GzipSource() {
    if (inflating_) ::inflateEnd(&zs_);
  }

  // Sets `*data` to the next bytes and returns their count: 0 at the end,
  // -1 on a failure that `error` then names.
  la_ssize_t next(const void** data) {
    if (!started_ && !start()) return -1;
    if (!inflating_) {
      if (zs_.avail_in == 0 && !fill()) return error_.empty() ? 0 : -1;
      *data = zs_.next_in;
      const la_ssize_t n = static_cast<la_ssize_t>(zs_.avail_in);
      zs_.avail_in = 0;
      return n;
    }
    for (;;) {
      if (member_done_ && !next_member()) return error_.empty() ? 0 : -1;
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      // Z_BUF_ERROR: nothing to do until more input comes.
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = zs_.msg != nullptr ? zs_.msg : "damaged gzip data";
        return -1;
      }
      const size_t n = out_.size() - zs_.avail_out;
      if (n > 0) {
        *data = out_.data();
        return static_cast<la_ssize_t>(n);
      }
      if (!member_done_ && zs_.avail_in == 0 && !fill()) {
        if (error_.empty()) error_ = "truncated gzip data";
        return -1;
      }
    }
  }

  // Reads what the tar reader left after the archive's end, so that the
  // last member's trailer is checked too.
  Unpacked finish() {
    const void* data = nullptr;
    for (;;) {
      const la_ssize_t n = next(&data);
      if (n < 0) return std::unexpected(error_);
      if (n == 0) return {};
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool start() {
    started_ = true;
    if (!fill()) return error_.empty();
    // Two bytes tell gzip apart; a shorter file is passed through.
    if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b) {
      // 15 + 16: the largest window, with the gzip wrapper only.
      if (::inflateInit2(&zs_, 15 + 16) != Z_OK) {
        error_ = "cannot start gzip decompression";
        return false;
      }
      inflating_ = true;
    }
    return true;
  }

  // Takes in more of the file when the input is used up: false at its end
  // or on a read failure (then `error_` is set).
  bool fill() {
    if (zs_.avail_in > 0) return true;
    for (;;) {
      const ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno_text(errno);
        return false;
      }
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(n);
      return n > 0;
    }
  }

  // After a member's end: true when another gzip member follows. Zero
  // bytes after the last member are padding; anything else is damage.
  bool next_member() {
    for (;;) {
      if (zs_.avail_in == 0 && !fill()) return false;
      if (zs_.next_in[0] == 0) {
        ++zs_.next_in;
        --zs_.avail_in;
        continue;
      }
      if (zs_.next_in[0] != 0x1f) {
        error_ = "trailing garbage after gzip data";
        return false;
      }
      ::inflateReset(&zs_);
      member_done_ = false;
      return true;
    }
  }

  int fd_;
  std::vector<Bytef> in_;
  std::vector<Bytef> out_;
  z_stream zs_{};
  bool started_ = false;
  bool inflating_ = false;
  bool member_done_ = false;
  std::string error_;
};

// A tar reader over one archive file.
class Reader {
 public:
  Reader() : a_(archive_read_new()) {
    archive_read_support_format_tar(a_);
    archive_read_support_format_gnutar(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { archive_read_free(a_); }
  struct archive* get() {
    return a_;
  }
  Unpacked open(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    fd_ = std::move(fd);
    source_.emplace(fd_.get());
    if (archive_read_open(a_, this, nullptr, &Reader::read, nullptr) != ARCHIVE_OK) return fail();
    return {};
  }
  // After the tar end: the rest of the file, checked.
  Unpacked finish() { return source_->finish(); }
  // The tar reader reports a failed read as its own "truncated" text; the
  // gzip check's cause, when there is one, is the one that tells.
  Unpacked cause_of(Unpacked r) const {
    if (!r && source_ && !source_->error().empty()) return std::unexpected(source_->error());
    return r;
  }
  std::unexpected<std::string> fail() { return std::unexpected(error_text(a_)); }
  static std::string error_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "damaged backup archive";
  }

 private:
  static la_ssize_t read(struct archive* a, void* self, const void** data) {
    GzipSource& source = *static_cast<Reader*>(self)->source_;
    const la_ssize_t n = source.next(data);
    if (n < 0) archive_set_error(a, EIO, "%s", source.error().c_str());
    return n;
  }

  struct archive* a_;
  Fd fd_;
  std::optional<GzipSource> source_;
};

// The next header: an entry, the end (nullptr), or the reader's error.
std::expected<struct archive_entry*, std::string> next_header(struct archive* a) {
  struct archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(Reader::error_text(a));
  return entry;
}

// The components of a safe entry path, without "." and empty ones; none
// when the path is absolute or has a ".." component.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

// Opens (creating when missing, 0700) each of `parts[0..n)` below `root`,
// never through a symbolic link; the last one's descriptor.
std::expected<Fd, std::string> open_dirs(int root, const std::vector<std::string>& parts, size_t n,
                                         std::string_view path) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return std::unexpected(errno_text(errno));
  for (size_t i = 0; i < n; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    Fd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    cur = std::move(next);
  }
  return cur;
}

Unpacked write_whole(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (w == 0) return std::unexpected(std::string(kShortWriteText));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

bool all_zero(const char* data, size_t n) {
  return n == 0 || (data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0);
}

// One regular file: a fresh 0600 file (an existing one, or a hard link
// planted under its name, is unlinked first), zero reads left as holes.
Unpacked unpack_file(struct archive* a, struct archive_entry* entry, int root,
                     const std::vector<std::string>& parts, std::string_view path,
                     std::vector<char>& buf) {
  const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  struct statvfs fs {};
  if (size < 0) return std::unexpected(fmt::format("{}{}", kOversizedEntryText, path));
  if (::fstatvfs(root, &fs) == 0 && static_cast<unsigned long long>(size) >
                                        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize)
    return std::unexpected(fmt::format("{}{}", kOversizedEntryText, path));
  auto parent = open_dirs(root, parts, parts.size() - 1, path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const char* name = parts.back().c_str();
  if (::unlinkat(parent->get(), name, 0) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  Fd out(::openat(parent->get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  off_t skip = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return std::unexpected(Reader::error_text(a));
    if (n == 0) break;
    if (all_zero(buf.data(), static_cast<size_t>(n))) {
      skip += n;
      continue;
    }
    if (skip != 0 && ::lseek(out.get(), skip, SEEK_CUR) < 0)
      return std::unexpected(errno_text(errno));
    skip = 0;
    if (auto w = write_whole(out.get(), buf.data(), static_cast<size_t>(n)); !w) return w;
  }
  // The length sets any trailing hole.
  if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0)
    return std::unexpected(errno_text(errno));
  return {};
}

Unpacked make_dirs(const std::string& dir) {
  if (int failed = make_private_dirs(dir); failed != 0) return std::unexpected(errno_text(failed));
  return {};
}

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

// Double quotes around the text, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Unpacked unpack_file_path(const std::string& archive_path, const std::string& target_dir) {
  Reader r;
  if (auto o = r.open(archive_path); !o) return o;
  if (auto u = r.cause_of(unpack_sparse(r.get(), target_dir)); !u) return u;
  return r.finish();
}

}  // namespace

StorageError archive_err(std::string_view cause) {
  return StorageError::internal(fmt::format("{}: {}", kRestoreWord, cause));
}

std::expected<void, std::string> unpack_sparse(struct archive* reader,
                                               const std::string& target_dir) {
  Fd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(errno_text(errno));
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto entry = next_header(reader);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry == nullptr) return {};
    const char* raw = archive_entry_pathname(*entry);
    const std::string path = raw != nullptr ? raw : "";
    auto parts = safe_components(path);
    if (!parts) return std::unexpected(fmt::format("{}{}", kUnsafePathText, path));
    const mode_t type = archive_entry_filetype(*entry);
    // A hard link is stored as a regular file that names its original.
    if (type == AE_IFREG && archive_entry_hardlink(*entry) == nullptr) {
      if (parts->empty()) return std::unexpected(fmt::format("{}{}", kUnsafePathText, path));
      if (auto r = unpack_file(reader, *entry, root.get(), *parts, path, buf); !r) return r;
    } else if (type == AE_IFDIR) {
      auto dir = open_dirs(root.get(), *parts, parts->size(), path);
      if (!dir) return std::unexpected(std::move(dir.error()));
    } else {
      return std::unexpected(fmt::format("{}{}", kUnsupportedEntryText, path));
    }
  }
}

std::expected<void, StorageError> extract_backup_archive(const std::string& archive_path,
                                                         const std::string& target_dir) {
  auto fail = [](std::string cause) {
    return std::unexpected(StorageError::internal(fmt::format("{}: {}", kExtractWord, cause)));
  };
  if (auto d = make_dirs(target_dir); !d) return fail(std::move(d.error()));
  if (auto u = unpack_file_path(archive_path, target_dir); !u) return fail(std::move(u.error()));
  return {};
}

std::expected<ExtractSummary, StorageError> extract_backup_archive_ex(
    const std::string& archive_path, const std::string& target_dir, bool allow_existing) {
  auto fail = [](std::string_view cause) { return std::unexpected(archive_err(cause)); };
  const auto archive = canonical(archive_path);
  if (!archive) return fail(fmt::format("{}{}", kArchiveNotFoundText, archive_path));

  struct stat st {};
  if (::stat(target_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{}{}", kTargetNotDirText, target_dir));
    DIR* d = ::opendir(target_dir.c_str());
    if (d == nullptr) return fail(errno_text(errno));
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    if (!empty && !allow_existing)
      return fail(fmt::format("{}{}", kTargetNotEmptyText, target_dir));
  } else if (auto made = make_dirs(target_dir); !made) {
    return fail(made.error());
  }

  // First pass: count the entries and look for the engine's metadata file.
  uint64_t count = 0;
  bool has_metadata = false;
  {
    Reader r;
    if (auto o = r.open(*archive); !o) return fail(o.error());
    for (;;) {
      auto entry = next_header(r.get());
      if (!entry) return fail(r.cause_of(std::unexpected(entry.error())).error());
      if (*entry == nullptr) break;
      ++count;
      const char* name = archive_entry_pathname(*entry);
      has_metadata = has_metadata || (name != nullptr && name == kEngineMetadataName);
    }
    if (auto f = r.finish(); !f) return fail(f.error());
  }
  if (!has_metadata) return fail(fmt::format("archive {}{}", quoted(*archive), kNotBackupText));

  if (auto u = unpack_file_path(*archive, target_dir); !u) return fail(u.error());
  const auto target = canonical(target_dir);
  if (!target) return fail(errno_text(errno));
  return ExtractSummary{morvalen_wt::utf8_lossy(*target), morvalen_wt::utf8_lossy(*archive), count};
}

}  // namespace morvalen_storage

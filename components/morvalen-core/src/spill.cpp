/*
 * Keeps length-prefixed records in a temporary file that is unlinked when its owning object
 * closes. A caller creates the file, writes records, rewinds, then reads them back in order until
 * read gives false. Each record is its size as eight bytes, low byte first, then its contents; the
 * same integer helpers also frame byte strings in memory buffers.
 */
#include "morvalen_core/spill.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace morvalen_core::spill {

namespace {

std::string failure(std::string_view what, const std::string& path) {
  return fmt::format("spill file {} {}: {}", path, what, std::strerror(errno));
}

}  // namespace

std::expected<SpillFile, std::string> SpillFile::create(const std::string& dir) {
  std::error_code ec;
  // Spilled rows are user data: the folder is the owner's alone, as
  // mkstemp makes each file.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return std::unexpected(fmt::format("spill directory {}: {}", dir, ec.message()));
  std::string path = dir + "/spill-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::unexpected(failure("create", path));
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    // The message is built first, since close and unlink may overwrite errno.
    std::string error = failure("open", path);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(error));
  }
  return SpillFile(file, std::move(path));
}

SpillFile::SpillFile(SpillFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {
  // A moved-from string may still hold its text, and a path left here would make the other
  // object's destructor unlink the file this one now owns.
  other.path_.clear();
}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

SpillFile::~SpillFile() { close(); }

void SpillFile::close() {
  if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<void, std::string> SpillFile::write(std::string_view record) {
  std::string header;
  put_u64(header, record.size());
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      std::fwrite(record.data(), 1, record.size(), file_) != record.size()) {
    return std::unexpected(failure("write", path_));
  }
  return {};
}

std::expected<void, std::string> SpillFile::rewind() {
  // The flush makes a failed write of buffered records show up here, and the seek lets the stream
  // turn from writing to reading.
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
    return std::unexpected(failure("rewind", path_));
  }
  return {};
}

std::expected<bool, std::string> SpillFile::read(std::string& out) {
  char header[8];
  const size_t got = std::fread(header, 1, sizeof header, file_);
  // End of file exactly between records is the normal end; a partial header falls through to the
  // error below.
  if (got == 0 && std::feof(file_)) return false;
  std::string_view in(header, got);
  uint64_t size = 0;
  if (got != sizeof header || !get_u64(in, size)) return std::unexpected(failure("read", path_));
  out.resize(size);
  if (std::fread(out.data(), 1, size, file_) != size) {
    return std::unexpected(failure("read", path_));
  }
  return true;
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

// Bytes pass through unsigned char so that 0x80 is not sign-extended over the higher bits. Short
// input is left untouched.
bool get_u64(std::string_view& in, uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

bool get_bytes(std::string_view& in, std::string_view& bytes) {
  uint64_t size = 0;
  // When the payload is short, the size has already been consumed from in. On success bytes views
  // the same buffer.
  if (!get_u64(in, size) || in.size() < size) return false;
  bytes = in.substr(0, size);
  in.remove_prefix(size);
  return true;
}

}  // namespace morvalen_core::spill

#include "kesto/snapshots/gzip_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::snapshots {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
// Window bits for a gzip wrapper instead of a zlib one.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

struct GzipMemberWriter::State {
  explicit State(const ByteSink& sink) : out_(sink), buffer_(kBufferSize, '\0') {}
  ~State() { deflateEnd(&z_); }
  void drain(int flush);

  const ByteSink& out_;
  z_stream z_{};
  gz_header header_{};
  std::string buffer_;
};

GzipMemberWriter::GzipMemberWriter(const ByteSink& out, GzipHeader header) {
  auto state = std::make_unique<State>(out);
  if (deflateInit2(&state->z_, 9, Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    // deflateEnd on a stream that never started is harmless.
    throw RuntimeError("cannot start gzip compression");
  }
  if (header == GzipHeader::stamped) {
    state->header_.time = static_cast<uLong>(std::time(nullptr));
    state->header_.os = 255;
    deflateSetHeader(&state->z_, &state->header_);
  }
  state_ = std::move(state);
}

GzipMemberWriter::~GzipMemberWriter() = default;

void GzipMemberWriter::write(std::string_view data) {
  z_stream& z_ = state_->z_;
  while (!data.empty()) {
    // zlib counts input in 32-bit units.
    const std::size_t take = std::min<std::size_t>(data.size(), 1u << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(take);
    state_->drain(Z_NO_FLUSH);
    data.remove_prefix(take);
  }
}

void GzipMemberWriter::finish() {
  state_->z_.next_in = nullptr;
  state_->z_.avail_in = 0;
  state_->drain(Z_FINISH);
}

// Compresses the pending input; with Z_FINISH until the member is complete. The output buffer
// goes to the sink whenever it is full, and at the end.
void GzipMemberWriter::State::drain(int flush) {
  while (true) {
    z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    z_.avail_out = static_cast<uInt>(buffer_.size());
    const int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) throw RuntimeError("gzip compression failed");
    const std::size_t made = buffer_.size() - z_.avail_out;
    if (made > 0) out_(std::string_view(buffer_.data(), made));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
  }
}

std::string gzip_member(std::string_view data, GzipHeader header) {
  std::string out;
  const ByteSink append = [&out](std::string_view piece) { out.append(piece); };
  GzipMemberWriter writer(append, header);
  writer.write(data);
  writer.finish();
  return out;
}

struct GzipReader::State {
  State(const ByteSink& sink, std::string subject)
      : out_(sink), subject_(std::move(subject)), buffer_(kBufferSize, '\0') {}
  ~State() { inflateEnd(&z_); }
  void feed(std::string_view compressed);
  void inflate_all(std::string_view compressed);
  void finish();

  const ByteSink& out_;
  std::string subject_;
  z_stream z_{};
  bool in_member_ = false;
  // The first bytes, held until the magic can be checked.
  std::string head_;
  bool checked_ = false;
  std::string buffer_;
};

GzipReader::GzipReader(const ByteSink& out, std::string subject)
    : state_(std::make_unique<State>(out, std::move(subject))) {
  if (inflateInit2(&state_->z_, kGzipWindow) != Z_OK) throw RuntimeError("cannot start gzip decompression");
}

GzipReader::~GzipReader() = default;

void GzipReader::feed(std::string_view compressed) {
  state_->feed(compressed);
}

void GzipReader::finish() {
  state_->finish();
}

void GzipReader::State::feed(std::string_view compressed) {
  if (!checked_) {
    const std::size_t take = std::min<std::size_t>(2 - head_.size(), compressed.size());
    head_.append(compressed.substr(0, take));
    compressed.remove_prefix(take);
    if (head_.size() < 2) return;
    if (static_cast<unsigned char>(head_[0]) != 0x1f || static_cast<unsigned char>(head_[1]) != 0x8b) {
      throw ValueError(subject_ + " is not gzip data");
    }
    checked_ = true;
    inflate_all(head_);
  }
  inflate_all(compressed);
}

void GzipReader::State::inflate_all(std::string_view compressed) {
  while (!compressed.empty()) {
    const std::size_t take = std::min<std::size_t>(compressed.size(), 1u << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z_.avail_in = static_cast<uInt>(take);
    while (z_.avail_in > 0) {
      if (!in_member_) {
        // Another member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) throw RuntimeError("cannot restart gzip decompression");
        in_member_ = true;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      z_.avail_out = static_cast<uInt>(buffer_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) throw ValueError(subject_ + " is not valid gzip data");
      const std::size_t made = buffer_.size() - z_.avail_out;
      if (made > 0) out_(std::string_view(buffer_.data(), made));
      if (rc == Z_STREAM_END) in_member_ = false;
    }
    compressed.remove_prefix(take);
  }
}

void GzipReader::State::finish() {
  if (!checked_) throw ValueError(subject_ + " is not gzip data");
  // Output zlib still holds once the input is used up.
  while (in_member_) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    z_.avail_out = static_cast<uInt>(buffer_.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t made = buffer_.size() - z_.avail_out;
    if (made > 0) out_(std::string_view(buffer_.data(), made));
    if (rc == Z_STREAM_END) {
      in_member_ = false;
    } else if (made == 0) {
      throw ValueError(subject_ + " is truncated");
    }
  }
}

void gunzip_file(const std::filesystem::path& path, GzipReader& reader) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("Cannot read " + path.string());
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    reader.feed(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw OSError("Cannot read " + path.string());
  reader.finish();
}

}  // namespace kesto::snapshots

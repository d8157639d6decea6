#include "kesto/snapshots/gzip_stream.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::snapshots {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

}  // namespace

// ---- compression ----
//
// A member is cut into blocks of its input that are compressed each on a thread of its own and
// joined in order into the one DEFLATE stream of the member: every block but the last ends
// with a sync flush (an empty stored block that leaves the stream byte-aligned and open), the
// last one ends the stream, and each starts from the 32 KiB of input before it as its
// dictionary, so back references reach across the joins as they would in one pass. The member
// is one gzip member at level 9 for any reader; only the bytes differ from a one-thread run,
// and they depend on the input alone, never on the number of threads.

namespace {

constexpr std::size_t kBlockInput = 128 * 1024;
constexpr std::size_t kDictionary = 32 * 1024;
// zlib's extra-flags byte for level 9, and its operating system code for Unix.
constexpr unsigned char kMaxCompression = 2;
constexpr unsigned char kUnixOs = 3;
constexpr unsigned char kUnknownOs = 255;

struct CompressedBlock {
  std::string bytes;
  uLong crc = 0;
  std::size_t length = 0;
};

// The raw DEFLATE of one block: `dictionary` is the input just before it.
CompressedBlock deflate_block(const std::string& input, const std::string& dictionary, bool last) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw RuntimeError("cannot start gzip compression");
  }
  struct Ender {
    z_stream& z;
    ~Ender() { deflateEnd(&z); }
  } ender{z};
  if (!dictionary.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                  static_cast<uInt>(dictionary.size())) != Z_OK) {
    throw RuntimeError("gzip compression failed");
  }
  CompressedBlock block;
  block.length = input.size();
  block.crc = crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
  block.bytes.resize(deflateBound(&z, static_cast<uLong>(input.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  std::size_t made = 0;
  while (true) {
    if (made == block.bytes.size()) block.bytes.resize(block.bytes.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(block.bytes.data() + made);
    z.avail_out = static_cast<uInt>(block.bytes.size() - made);
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw RuntimeError("gzip compression failed");
    made = block.bytes.size() - z.avail_out;
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  block.bytes.resize(made);
  return block;
}

// The cores this process may run on (its affinity mask, which taskset and cgroups narrow).
std::size_t compression_threads() {
  static const std::size_t threads = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(count, 1, 64);
  }();
  return threads;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

struct GzipMemberWriter::State {
  State(const ByteSink& sink, GzipHeader kind, std::size_t threads)
      : out_(sink), kind_(kind), threads_(threads == 0 ? compression_threads() : threads), in_flight_(2 * threads_) {
    block_.reserve(kBlockInput);
  }
  void submit(bool last);
  void emit_front();
  void emit_header();

  const ByteSink& out_;
  GzipHeader kind_;
  std::time_t stamp_ = 0;
  std::size_t threads_;
  // The most blocks compressed or waiting at once: enough to keep every core busy while the
  // finished ones are handed on.
  std::size_t in_flight_;
  std::string block_;
  // The last kDictionary bytes of input before `block_`.
  std::string window_;
  std::deque<std::future<CompressedBlock>> pending_;
  bool header_written_ = false;
  bool finished_ = false;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t length_ = 0;
};

GzipMemberWriter::GzipMemberWriter(const ByteSink& out, GzipHeader header, std::size_t threads)
    : state_(std::make_unique<State>(out, header, threads)) {
  if (header == GzipHeader::stamped) state_->stamp_ = std::time(nullptr);
}

GzipMemberWriter::~GzipMemberWriter() = default;

void GzipMemberWriter::write(std::string_view data) {
  State& s = *state_;
  if (s.finished_) throw RuntimeError("gzip member written after its end");
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kBlockInput - s.block_.size());
    s.block_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (s.block_.size() == kBlockInput) s.submit(false);
  }
}

void GzipMemberWriter::finish() {
  State& s = *state_;
  if (s.finished_) return;
  s.finished_ = true;
  s.submit(true);
  while (!s.pending_.empty()) s.emit_front();
  std::string trailer;
  append_le32(trailer, static_cast<std::uint32_t>(s.crc_));
  append_le32(trailer, static_cast<std::uint32_t>(s.length_ & 0xFFFFFFFFu));
  s.out_(trailer);
}

void GzipMemberWriter::State::submit(bool last) {
  while (pending_.size() >= in_flight_) emit_front();
  std::string next_window;
  if (!last) {
    // The dictionary of the block after this one: the tail of this block, topped up from the
    // window before it when the block is shorter.
    if (block_.size() >= kDictionary) {
      next_window.assign(block_, block_.size() - kDictionary, kDictionary);
    } else {
      next_window = window_ + block_;
      if (next_window.size() > kDictionary) next_window.erase(0, next_window.size() - kDictionary);
    }
  }
  auto work = [input = std::move(block_), dictionary = std::move(window_), last] {
    return deflate_block(input, dictionary, last);
  };
  bool started = false;
  if (threads_ > 1) {
    try {
      pending_.push_back(std::async(std::launch::async, std::move(work)));
      started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the block is compressed here.
    }
  }
  if (!started) {
    std::promise<CompressedBlock> done;
    done.set_value(work());
    pending_.push_back(done.get_future());
  }
  window_ = std::move(next_window);
  block_ = std::string();
  block_.reserve(kBlockInput);
}

void GzipMemberWriter::State::emit_front() {
  CompressedBlock block = pending_.front().get();
  pending_.pop_front();
  crc_ = crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.length));
  length_ += block.length;
  emit_header();
  if (!block.bytes.empty()) out_(block.bytes);
}

// zlib's own header for a member at level 9: no name, no comment; the time and an unknown
// system when stamped, zero time and Unix otherwise.
void GzipMemberWriter::State::emit_header() {
  if (header_written_) return;
  header_written_ = true;
  std::string header = {'\x1f', '\x8b', '\x08', '\x00'};
  append_le32(header, kind_ == GzipHeader::stamped ? static_cast<std::uint32_t>(stamp_) : 0);
  header.push_back(static_cast<char>(kMaxCompression));
  header.push_back(static_cast<char>(kind_ == GzipHeader::stamped ? kUnknownOs : kUnixOs));
  out_(header);
}

std::string gzip_member(std::string_view data, GzipHeader header, std::size_t threads) {
  std::string out;
  const ByteSink append = [&out](std::string_view piece) { out.append(piece); };
  GzipMemberWriter writer(append, header, threads);
  writer.write(data);
  writer.finish();
  return out;
}

// ---- decompression ----
//
// ISA-L's inflate, which reads the gzip wrapper itself and checks each member's CRC and length,
// and runs about three times as fast as zlib's on these payloads.

struct GzipReader::State {
  State(const ByteSink& sink, std::string subject)
      : out_(sink), subject_(std::move(subject)), buffer_(kBufferSize, '\0'), z_(std::make_unique<inflate_state>()) {
    start_member();
  }
  void feed(std::string_view compressed);
  void inflate_all(std::string_view compressed);
  void finish();
  void start_member();
  // One call of the inflater on what it holds; true when it ended a member.
  bool step(std::size_t& made);

  const ByteSink& out_;
  std::string subject_;
  std::string buffer_;
  std::unique_ptr<inflate_state> z_;
  bool in_member_ = false;
  // The first bytes, held until the magic can be checked.
  std::string head_;
  bool checked_ = false;
  // The bytes of a later member's magic not yet seen: its inflater would wait for a whole
  // header before it judged one, so bytes after a member are checked here as they come.
  std::size_t magic_seen_ = 2;
  bool zeros_after_ = false;
  bool in_padding_ = false;
};

GzipReader::GzipReader(const ByteSink& out, std::string subject, bool zeros_after)
    : state_(std::make_unique<State>(out, std::move(subject))) {
  state_->zeros_after_ = zeros_after;
}

GzipReader::~GzipReader() = default;

void GzipReader::feed(std::string_view compressed) {
  state_->feed(compressed);
}

void GzipReader::finish() {
  state_->finish();
}

void GzipReader::State::start_member() {
  isal_inflate_init(z_.get());
  z_->crc_flag = ISAL_GZIP;
}

bool GzipReader::State::step(std::size_t& made) {
  z_->next_out = reinterpret_cast<std::uint8_t*>(buffer_.data());
  z_->avail_out = static_cast<std::uint32_t>(buffer_.size());
  const int rc = isal_inflate(z_.get());
  if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT) throw ValueError(subject_ + " is not valid gzip data");
  made = buffer_.size() - z_->avail_out;
  if (made > 0) out_(std::string_view(buffer_.data(), made));
  return z_->block_state == ISAL_BLOCK_FINISH;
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
    z_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(compressed.data()));
    z_->avail_in = static_cast<std::uint32_t>(take);
    while (z_->avail_in > 0) {
      if (!in_member_ && (in_padding_ || (zeros_after_ && z_->next_in[0] == 0))) {
        const std::string_view rest(reinterpret_cast<const char*>(z_->next_in), z_->avail_in);
        if (rest.find_first_not_of('\0') != std::string_view::npos) {
          throw ValueError(subject_ + " is not valid gzip data");
        }
        in_padding_ = true;
        z_->avail_in = 0;
        break;
      }
      if (!in_member_) {
        // Another member follows the one that ended.
        std::uint8_t* next = z_->next_in;
        std::uint32_t left = z_->avail_in;
        start_member();
        z_->next_in = next;
        z_->avail_in = left;
        in_member_ = true;
        magic_seen_ = 0;
      }
      static constexpr unsigned char kMagic[2] = {0x1f, 0x8b};
      for (std::size_t i = 0; magic_seen_ < 2 && i < z_->avail_in; ++i, ++magic_seen_) {
        if (z_->next_in[i] != kMagic[magic_seen_]) throw ValueError(subject_ + " is not valid gzip data");
      }
      const std::uint32_t before = z_->avail_in;
      std::size_t made = 0;
      if (step(made)) {
        in_member_ = false;
      } else if (made == 0 && z_->avail_in == before) {
        throw ValueError(subject_ + " is not valid gzip data");
      }
    }
    compressed.remove_prefix(take);
  }
}

void GzipReader::State::finish() {
  if (!checked_) throw ValueError(subject_ + " is not gzip data");
  // Output the inflater still holds once the input is used up.
  while (in_member_) {
    z_->next_in = nullptr;
    z_->avail_in = 0;
    std::size_t made = 0;
    if (step(made)) {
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

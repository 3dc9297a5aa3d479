#include "p2p_swarm/wire_io.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <tuple>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "chunk_store/file_io.h"

namespace orv {

namespace {

constexpr std::size_t kFirstReadStep = 64 * 1024;
constexpr auto kTupleToken = asio::experimental::as_tuple(asio::use_awaitable);

// A cancelled wait is the runtime's cancellation signal, not an I/O error.
void rethrow_if_cancelled(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// On a stream in non-blocking mode, first moves what the socket takes or holds at once,
// without a round through the runtime: every asynchronous step resumes the task on
// whichever thread is free, and on a busy machine waking one costs far more than the
// copy. Returns the bytes moved (`ec` set on a failure other than would_block). A
// stream in blocking mode moves nothing here.
template <typename Buffers, typename Step>
std::size_t move_at_once(asio::ip::tcp::socket& stream, Buffers bytes, Step step, std::error_code& ec) {
  if (!stream.non_blocking()) return 0;
  std::size_t moved = 0;
  while (bytes.size() > 0) {
    const std::size_t n = step(bytes, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      break;
    }
    if (ec) break;
    moved += n;
    bytes += n;
  }
  return moved;
}

asio::awaitable<Status> write_all(asio::ip::tcp::socket& stream, asio::const_buffer bytes) {
  std::error_code now_ec;
  bytes += move_at_once(stream, bytes, [&](asio::const_buffer b, std::error_code& e) { return stream.write_some(asio::buffer(b), e); }, now_ec);
  if (now_ec) co_return fail(io_error(now_ec));
  if (bytes.size() == 0) co_return Status{};
  auto [ec, n] = co_await asio::async_write(stream, bytes, kTupleToken);
  rethrow_if_cancelled(ec);
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

asio::awaitable<Status> read_all(asio::ip::tcp::socket& stream, asio::mutable_buffer bytes) {
  std::error_code now_ec;
  bytes += move_at_once(stream, bytes, [&](asio::mutable_buffer b, std::error_code& e) { return stream.read_some(asio::buffer(b), e); }, now_ec);
  if (now_ec) co_return fail(io_error(now_ec));
  if (bytes.size() == 0) co_return Status{};
  auto [ec, n] = co_await asio::async_read(stream, bytes, kTupleToken);
  rethrow_if_cancelled(ec);
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> write_wire_frame(asio::ip::tcp::socket& stream, std::uint8_t msg_type,
                                         std::span<const std::uint8_t> payload) {
  auto header = encode_wire_header(msg_type, payload.size());
  if (!header) co_return fail(header.error());
  if (auto s = co_await write_all(stream, asio::buffer(*header)); !s) co_return s;
  if (payload.empty()) co_return Status{};
  co_return co_await write_all(stream, asio::buffer(payload.data(), payload.size()));
}

asio::awaitable<Status> write_wire_frame(asio::ip::tcp::socket& stream, std::uint8_t msg_type,
                                         std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  auto header = encode_wire_header(msg_type, head.size() + body.size());
  if (!header) co_return fail(header.error());
  const std::array<asio::const_buffer, 3> parts{asio::buffer(*header), asio::buffer(head.data(), head.size()),
                                                asio::buffer(body.data(), body.size())};
  std::size_t sent = 0;
  std::error_code now_ec;
  if (stream.non_blocking()) {
    sent = stream.write_some(parts, now_ec);
    if (now_ec == asio::error::would_block || now_ec == asio::error::try_again) now_ec.clear();
    if (now_ec) co_return fail(io_error(now_ec));
  }
  // The rest, whatever part of the frame the socket took at once.
  for (const asio::const_buffer& part : parts) {
    asio::const_buffer rest = part + std::min(sent, part.size());
    sent -= std::min(sent, part.size());
    if (auto s = co_await write_all(stream, rest); !s) co_return s;
  }
  co_return Status{};
}

asio::awaitable<Result<WireHeader>> read_wire_header(asio::ip::tcp::socket& stream) {
  std::array<std::uint8_t, kWireHeaderSize> head{};
  if (auto s = co_await read_all(stream, asio::buffer(head)); !s) co_return fail(s.error());
  co_return decode_wire_header(head);
}

asio::awaitable<Result<WireMessage>> read_wire_payload(asio::ip::tcp::socket& stream, const WireHeader& header) {
  // The buffer grows with the bytes that actually arrive: a peer that announces 5 MiB
  // and sends nothing must not make every idle connection hold 5 MiB.
  WireMessage message{header.msg_type, {}};
  while (message.payload.size() < header.length) {
    const std::size_t have = message.payload.size();
    const std::size_t step = std::min<std::size_t>(header.length - have, std::max(have, kFirstReadStep));
    message.payload.resize(have + step);
    if (auto s = co_await read_all(stream, asio::buffer(message.payload.data() + have, step)); !s) {
      co_return fail(s.error());
    }
  }
  co_return message;
}

asio::awaitable<Result<WireMessage>> skip_wire_payload(asio::ip::tcp::socket& stream, const WireHeader& header) {
  std::array<std::uint8_t, 4096> scratch{};
  std::size_t left = header.length;
  while (left > 0) {
    const std::size_t step = std::min(left, scratch.size());
    if (auto s = co_await read_all(stream, asio::buffer(scratch.data(), step)); !s) co_return fail(s.error());
    left -= step;
  }
  co_return WireMessage{header.msg_type, {}};
}

asio::awaitable<Result<WireMessage>> read_wire_frame(asio::ip::tcp::socket& stream) {
  auto header = co_await read_wire_header(stream);
  if (!header) co_return fail(header.error());
  co_return co_await read_wire_payload(stream, *header);
}

}  // namespace orv

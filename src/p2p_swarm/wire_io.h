// Frames of the peer protocol over a TCP stream (the codec is wire.h).
//
// Both operations run inside the caller's task and have no deadline of their own:
// every caller bounds a read with its own timer (net::with_timeout), which cancels the
// read when it passes. One writer and one reader per socket at a time; the socket must
// outlive the operation. Nothing is buffered: each frame is written as the header and,
// when there is one, the payload.
//
// On a socket in non-blocking mode (`non_blocking(true)`, set once when the connection
// is made), the bytes the socket holds or takes at once are moved within the call, and
// only the rest is waited for: each asynchronous step resumes the task through the
// runtime, often on another thread, and on a busy machine those hand-overs, not the
// copies, set the pace of a single connection. A socket in blocking mode is only ever
// used through asynchronous operations here.
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "p2p_swarm/wire.h"

namespace orv {

// Writes one frame. A payload above MAX_WIRE_PAYLOAD fails with
// "Outbound wire payload {} exceeds 5 MiB limit" before any byte is written (the
// stream stays usable). A write failure is the system's I/O error.
[[nodiscard]] asio::awaitable<Status> write_wire_frame(asio::ip::tcp::socket& stream, std::uint8_t msg_type,
                                                       std::span<const std::uint8_t> payload);

// Reads one frame. An announced length above MAX_WIRE_PAYLOAD fails with
// "Inbound wire payload {} exceeds 5 MiB limit" after the header (the stream then no
// longer stands at a frame boundary). End of stream before a whole frame, or a socket
// error, is an I/O error. Cancellation (the caller's timer) throws operation_aborted.
// Memory for the payload grows with the bytes received, not with the announced length.
[[nodiscard]] asio::awaitable<Result<WireMessage>> read_wire_frame(asio::ip::tcp::socket& stream);

// The two halves of read_wire_frame, for a reader that decides from the header how
// much it is willing to hold: the header (same errors), then its payload.
[[nodiscard]] asio::awaitable<Result<WireHeader>> read_wire_header(asio::ip::tcp::socket& stream);
[[nodiscard]] asio::awaitable<Result<WireMessage>> read_wire_payload(asio::ip::tcp::socket& stream,
                                                                     const WireHeader& header);
// Reads and drops the header's payload through a small buffer; the message has the
// header's type and an empty payload.
[[nodiscard]] asio::awaitable<Result<WireMessage>> skip_wire_payload(asio::ip::tcp::socket& stream,
                                                                     const WireHeader& header);

// Writes one frame whose payload is `head` followed by `body` (no joined copy); the
// length check and errors are those of write_wire_frame.
[[nodiscard]] asio::awaitable<Status> write_wire_frame(asio::ip::tcp::socket& stream, std::uint8_t msg_type,
                                                       std::span<const std::uint8_t> head,
                                                       std::span<const std::uint8_t> body);

}  // namespace orv

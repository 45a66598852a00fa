// What every fuzz target requires of the library, checked on one
// application. A broken property prints what broke and aborts, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <quarn/package.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::package::fuzz {

// The reading limit on the words of one message, and so the size beyond
// which a written package no longer reads back.
inline constexpr std::uint64_t max_message_words = 8 * 1024 * 1024;

// Prints `what` and aborts.
[[noreturn]] void fail(const char* what);
[[noreturn]] void fail(const char* what, const Application& app);
[[noreturn]] void fail(const char* what, const PackageError& error);

// validate, build_digest and tile_image of every tile (and of one number no
// tile has) return, never misbehave; on a valid application every image is
// rebuilt independently and compared.
void check_operations(const Application& app);

// Writes `app`. When the write fails, the error must be validate()'s, or
// Invalid for an application beyond the format's limits. When it succeeds,
// the package is read back and must give exactly what the application
// predicts: Capnp when the message exceeds the reading limits, Utf8 or
// "blob digest mismatch" for a text or digest that the reader refuses, else
// an application equal to `app`. Applications of more than `max_records`
// records are left out: the writer multiplies zero-size elements that a
// hostile package can hold by their written size.
void check_round_trip(const Application& app, std::size_t max_records = 1u << 21);

// Reads `package`: a failure is fine; an application read must be valid,
// hold no blob whose capacity is far beyond its size (what the reader
// reserves must follow what the package decodes to), and pass
// check_operations and check_round_trip.
void check_read(std::span<const std::uint8_t> package);

// SHA-256 of `bytes`, computed with OpenSSL.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);

// The number of records (list elements of every kind) that `app` holds.
[[nodiscard]] std::size_t record_count(const Application& app);

}  // namespace quarn::package::fuzz

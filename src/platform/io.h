#pragma once

// Reading and writing open handles (files, pipes, sockets) a call at a time, and waiting on a pipe with a
// way to be woken.
//
// Contract: interrupted system calls are retried, never reported. Errors carry the system's reason
// (system_error.h) and read "read: <reason>" or "write: <reason>". Writing to a socket whose peer has
// gone is an error (broken pipe), never a signal; for a pipe the same holds once broken pipes are ignored
// (signals.h: the provider does so at start, a library on its own thread).
// Thread-safety: the functions keep no state; concurrent calls on one handle behave as the system does
// (one reader and one writer per handle at a time is the safe use).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace platform {

// Up to `buf.size()` bytes; 0 at the end of the file or stream (or for an empty buffer).
core::Result<std::size_t> readSome(NativeHandle fd, std::span<char> buf);

// Exactly `buf.size()` bytes; an early end is the error "read: unexpected end of file".
core::Result<void> readFull(NativeHandle fd, std::span<char> buf);

// All of `data`, however many calls the system needs.
core::Result<void> writeAll(NativeHandle fd, std::string_view data);

// All of `data` to a pipe (or a file): one call fewer than writeAll, which first tries a socket's call.
// A departed reader is an error on any thread, whatever the process does with broken pipes: unless the
// process ignores them (signals.h), the signal is held back on this thread during the write, and taken if
// the write raised it.
core::Result<void> writePipe(NativeHandle fd, std::string_view data);

// Tells the system that the file will be read once, front to back, so that it reads ahead generously.
void adviseSequential(NativeHandle fd);

// Makes reads of `fd` return at once when nothing is waiting (see readAvailable).
core::Result<void> setNonBlocking(NativeHandle fd);

// Of a non-blocking handle: the bytes waiting (up to `buf.size()`), 0 at the end, nothing when no bytes
// are waiting yet.
core::Result<std::optional<std::size_t>> readAvailable(NativeHandle fd, std::span<char> buf);

// A handle that another thread signals to wake a waitReadable.
core::Result<UniqueFd> makeWakeEvent();
void signalWake(NativeHandle wake);

enum class Readiness { readable, woken, failed };
// Blocks until `fd` has something to read (or has ended or failed) or `wake` has been signalled; the
// wake takes precedence.
Readiness waitReadable(NativeHandle fd, NativeHandle wake);

// Points `fd` at the null device in place: whatever it referred to (a pipe end) is released, while the
// handle's value stays valid until its owner closes it, so a late user never reaches a file that reused
// the value. Best effort: nothing changes when the null device cannot be opened.
void redirectToNull(NativeHandle fd);

}  // namespace platform

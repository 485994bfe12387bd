/*
 * Supplies the help text for the Python module, its context and process group classes and their
 * calls as constants with no logic behind them. Each is a pointer to a string literal, which lives
 * as long as the loaded library, and inline lets several source files include the header without
 * duplicate definitions. The longer texts are raw strings, so their line breaks and any
 * indentation reach Python's help() exactly as typed. They restate promises made by IOContext,
 * BufferLease and ProcessGroupUCX, so a change of behaviour there needs a matching change here.
 */
#pragma once

// The docstrings of the extension module, kept apart from the binding code.
namespace orbel_py::doc {

inline constexpr const char* kModule = R"(Byte transfer, broadcast, gather, a barrier and agreed file
operations for the ranks of a torch.distributed job, over UCX.)";

// The four tags must match the list in io_context.hpp. A Python caller who counts tags in decimal
// meets them as 28928, 28929, 29184 and 29185.
inline constexpr const char* kIOContext = R"(One rank's view of a distributed job.

Collective members (barrier, broadcast_bytes, gather_bytes, open_file,
close_file, sync_file) are entered by every rank in the same order with the
same root. send_bytes on one rank pairs with recv_bytes on its peer with the
same tag and length; tags 0x7100, 0x7101, 0x7200 and 0x7201 carry broadcast
and gather. write_at is local.

Every member blocks until it is complete and releases the GIL while it
waits. The context takes no lock: threads that share one order their calls.

Errors: ValueError for a bad root, a negative offset or an unusable buffer;
RuntimeError for failed system calls, agreed failures and errors of the
transport.)";

inline constexpr const char* kInit = R"(Joins the job over `store`, a torch.distributed Store
(TCPStore, PrefixStore, FileStore, HashStore, ...) shared by all ranks.
Blocks until every rank has joined.)";

inline constexpr const char* kRank = "This process's rank, as given at construction.";
inline constexpr const char* kWorldSize = "The number of ranks, as given at construction.";

inline constexpr const char* kBarrier = "Returns once every rank has entered the barrier.";

inline constexpr const char* kSendBytes = R"(Sends the bytes of `buffer` to rank `dst` under `tag`.

`buffer` is any C-contiguous bytes-like object (bytes, bytearray,
memoryview, numpy array) or a contiguous CPU tensor; it is read in place.
The peer calls recv_bytes with a buffer of the same length and the same tag.)";

// The length must match because sends and receives pair by peer, tag and length; a larger buffer
// is not filled partway.
inline constexpr const char* kRecvBytes = R"(Receives from rank `src` under `tag` into `buffer`.

`buffer` is a writable C-contiguous bytes-like object or a contiguous CPU
tensor, exactly as long as the message; it is written in place. A read-only
or non-contiguous buffer raises ValueError before anything is received.)";

inline constexpr const char* kBroadcastBytes = R"(Returns the root's bytes on every rank.

`data` is read on the root only; other ranks may pass anything, None
included. A root outside 0..world_size-1 raises ValueError on every rank.)";

// The result carries no boundaries between ranks: with 3, 0 and 2 bytes on ranks 0, 1 and 2 the
// root gets 5 bytes, so callers with uneven lengths must share them separately.
inline constexpr const char* kGatherBytes = R"(Gathers every rank's bytes onto `root`.

Returns, on the root, the bytes of all ranks concatenated in rank order;
b'' on every other rank. A bad root raises ValueError on every rank.)";

// The error comes late because a receiver learns the size only inside the collective. When a
// Placement callback throws, IOContext still takes and drops the bytes, then rethrows, so no other
// rank is left waiting.
inline constexpr const char* kBroadcastBytesInto = R"(broadcast_bytes into a buffer the caller keeps.

On the root, every byte of `buffer` is sent; on every other rank the root's
bytes are received straight into the front of `buffer` (writable,
C-contiguous), with no copy. Returns the number of bytes the root sent.
If they do not fit, that rank raises ValueError once every rank is done.)";

inline constexpr const char* kGatherBytesInto = R"(gather_bytes into a buffer the caller keeps.

On the root, every rank's `data` lands in rank order at the front of
`buffer` (writable, C-contiguous), with no copy, and the total is returned;
other ranks ignore `buffer` (None will do) and return 0. If the total does
not fit, the root raises ValueError once every rank is done.)";

inline constexpr const char* kProcessGroupUCX = R"(orbel_io's UCX process group as a torch.distributed backend.

Made by torch.distributed for a group whose backend is "orbel"; use it
through torch.distributed's functions rather than directly.)";

inline constexpr const char* kMakeProcessGroup = R"(Makes this rank's process group over `store`
(what torch.distributed calls for the "orbel" backend); `timeout` is the
group's time limit: a call still unfinished that long after it was made
fails when waited on without a limit of its own.)";

// A raw string ends at the first closing parenthesis followed directly by a double quote. The
// quoted message below has them the other way round, so it stays inside the text.
inline constexpr const char* kOpenFile = R"(Opens `path` (str, bytes or os.PathLike) on every rank with
os.open-style `flags` and `mode`; returns this rank's descriptor.

If the open failed on any rank, every rank raises RuntimeError
("orbel::IOContext open_file failed") and the ranks whose open succeeded
have closed their descriptor.)";

inline constexpr const char* kCloseFile = R"(Closes `fd` on every rank; if any rank's close failed,
every rank raises RuntimeError.)";

inline constexpr const char* kSyncFile = R"(fsyncs `fd` on every rank; if any rank's fsync failed,
every rank raises RuntimeError.)";

// Since no agreement follows, only the rank whose write failed raises. If it then skips a
// sync_file or close_file that the others enter, they wait for it there.
inline constexpr const char* kWriteAt = R"(Writes all of `buffer` to `fd` at `offset`, going on after
short writes. Local: no other rank takes part.

A negative offset raises ValueError; a failed write raises RuntimeError with
the system's error text.)";

inline constexpr const char* kMakeTcp = R"(Creates a TCP store at host:port (served by rank 0, expecting
world_size workers, a five-minute time limit) and this rank's context over
it. Every rank calls it with the same host, port and world size.)";

}  // namespace orbel_py::doc

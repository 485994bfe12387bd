/*
 * Decides whether a rank's share of a small broadcast, scatter or gather is a single message and,
 * if so, fills in its peer, buffer, length and tag. Nothing is sent here: the result only
 * describes the transfer, and an empty one means that the rank has several transfers, none, or a
 * tensor that does not qualify. Scatter and gather mirror each other, so both go through
 * lone_rooted(), told apart by what the root does.
 */
#include "lone_transfer.hpp"

#include "small_tensor.hpp"
#include "tag_layout.hpp"
#include "tree_broadcast.hpp"

namespace orbel::ucx {
namespace {

using Call = OperationLabel::Kind;

// The tag carries the sender's rank, here our own; receive_from() puts the peer's there, so both
// ends compute the same tag.
LoneTransfer send_to(int peer, int rank, Call call, uint32_t sequence, SmallTensor t) {
  LoneTransfer lone;
  lone.transfer = {Transfer::Kind::send, peer, t.data, t.bytes,
                   collective_tag(rank, call, sequence, 0)};
  return lone;
}

LoneTransfer receive_from(int peer, Call call, uint32_t sequence, SmallTensor t) {
  LoneTransfer lone;
  lone.transfer = {Transfer::Kind::recv, peer, t.data, t.bytes,
                   collective_tag(peer, call, sequence, 0)};
  return lone;
}

// The two-rank root's transfer of its peer's part, and its own part's copy
// between `mine` (of the list) and `single`; nothing unless all are small.
std::optional<LoneTransfer> two_rank_root(Transfer::Kind kind, int rank, Call call,
                                          uint32_t sequence,
                                          c10::ArrayRef<at::Tensor> parts,
                                          const at::Tensor& single) {
  // With two ranks the peer is 1 - rank: root 0 takes parts[1] as the peer's and parts[0] as its
  // own.
  const std::optional<SmallTensor> theirs = small_tensor(parts[1 - rank]),
                                   mine = small_tensor(parts[rank]), own = small_tensor(single);
  // All three must qualify, though only the peer's part travels, because the root's own part is
  // copied along with the transfer.
  if (!theirs || !mine || !own) return std::nullopt;
  LoneTransfer lone = kind == Transfer::Kind::send
                          ? send_to(1 - rank, rank, call, sequence, *theirs)
                          : receive_from(1 - rank, call, sequence, *theirs);
  lone.own = root_own_part(kind, *mine, *own);
  return lone;
}

// A scatter's (`root_kind` send) or gather's transfer: the only one of a
// rank that is not the root, and the two-rank root's.
std::optional<LoneTransfer> lone_rooted(Transfer::Kind root_kind, int rank, int size,
                                        uint32_t sequence, int root,
                                        c10::ArrayRef<at::Tensor> parts,
                                        const at::Tensor& single) {
  if (size < 2) return std::nullopt;
  const Call call = root_kind == Transfer::Kind::send ? Call::scatter : Call::gather;
  if (rank == root) {
    // A root exchanges a message with each other rank, so at three ranks it already has two.
    if (size != 2) return std::nullopt;
    return two_rank_root(root_kind, rank, call, sequence, parts, single);
  }
  const std::optional<SmallTensor> bytes = small_tensor(single);
  if (!bytes) return std::nullopt;
  // The root's direction is reversed for this rank: a root that sends makes it a receiver, and a
  // root that receives makes it the sender.
  return root_kind == Transfer::Kind::send ? receive_from(root, call, sequence, *bytes)
                                           : send_to(root, rank, call, sequence, *bytes);
}

}  // namespace

std::optional<LoneTransfer> lone_broadcast_transfer(int rank, int size, uint32_t sequence,
                                                    int root, const at::Tensor& tensor) {
  // Among more than two ranks, the root sends to several.
  if (size < 2 || (size > 2 && rank == root)) return std::nullopt;
  const std::optional<SmallTensor> bytes = small_tensor(tensor);
  if (!bytes) return std::nullopt;
  if (size == 2) {
    return rank == root ? send_to(1 - rank, rank, Call::broadcast, sequence, *bytes)
                        : receive_from(root, Call::broadcast, sequence, *bytes);
  }
  const TreeLinks links = tree_links(rank, size, root);
  // A rank with children must also pass the data on, so only a leaf of the tree has a lone
  // transfer, the receive from its parent.
  if (!links.children.empty()) return std::nullopt;
  return receive_from(links.parent, Call::broadcast, sequence, *bytes);
}

std::optional<LoneTransfer> lone_scatter_transfer(int rank, int size, uint32_t sequence, int root,
                                                  c10::ArrayRef<at::Tensor> inputs,
                                                  const at::Tensor& output) {
  return lone_rooted(Transfer::Kind::send, rank, size, sequence, root, inputs, output);
}

std::optional<LoneTransfer> lone_gather_transfer(int rank, int size, uint32_t sequence, int root,
                                                 const at::Tensor& input,
                                                 c10::ArrayRef<at::Tensor> outputs) {
  // In a gather the list is the output and the single tensor the input, the reverse of a scatter.
  return lone_rooted(Transfer::Kind::recv, rank, size, sequence, root, outputs, input);
}

}  // namespace orbel::ucx

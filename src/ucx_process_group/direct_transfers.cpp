/*
 * Lists a rank's transfers in a small collective as plain descriptions that point into the
 * caller's tensors; nothing is posted or copied here. Gather and scatter share one function for
 * their root, differing in direction and in whose rank the tag carries, while a broadcast takes
 * its peers from the tree. An empty answer means that the call does not qualify.
 */
#include "direct_transfers.hpp"

#include "small_tensor.hpp"
#include "tag_layout.hpp"
#include "tree_broadcast.hpp"

namespace orbel::ucx {
namespace {

// Three ranks give the root two transfers, the least worth listing; kMostDirectPeers + 1 ranks
// give it the most allowed. Any other rank has just one, with the root.
bool suits(int rank, int size, int root) {
  return rank == root && size >= 3 && size <= kMostDirectPeers + 1;
}

// A gather's or scatter's root: `kind` with each peer, of that peer's part
// of `parts`; its own part goes between parts[rank] and `single`, which is
// the root's input to a gather and its output of a scatter.
std::optional<DirectTransfers> root_transfers(Transfer::Kind kind, int rank, int size,
                                              uint32_t sequence, int root,
                                              c10::ArrayRef<at::Tensor> parts,
                                              const at::Tensor& single) {
  // Must come before parts[rank] is read: away from the root, `parts` is empty.
  if (!suits(rank, size, root)) return std::nullopt;
  const std::optional<SmallTensor> own = small_tensor(single), mine = small_tensor(parts[rank]);
  if (!own || !mine) return std::nullopt;
  const bool receive = kind == Transfer::Kind::recv;
  DirectTransfers root_side;
  for (int peer = 0; peer < size; ++peer) {
    if (peer == rank) continue;
    const std::optional<SmallTensor> part = small_tensor(parts[peer]);
    // One unfit part rejects the whole call. The transfers listed so far are simply dropped, as
    // none has started.
    if (!part) return std::nullopt;
    // A collective's tag names its sender.
    root_side.transfers.push_back({kind, peer, part->data, part->bytes,
                                   collective_tag(receive ? peer : rank,
                                                  receive ? OperationLabel::Kind::gather
                                                          : OperationLabel::Kind::scatter,
                                                  sequence, 0)});
  }
  // `mine` is the root's slot among the parts and `own` the single tensor; `kind` tells which way
  // the bytes go.
  root_side.own = root_own_part(kind, *mine, *own);
  return root_side;
}

}  // namespace

std::optional<DirectTransfers> direct_gather_transfers(int rank, int size, uint32_t sequence,
                                                   int root, const at::Tensor& input,
                                                   c10::ArrayRef<at::Tensor> outputs) {
  return root_transfers(Transfer::Kind::recv, rank, size, sequence, root, outputs, input);
}

std::optional<DirectTransfers> direct_scatter_transfers(int rank, int size, uint32_t sequence,
                                                    int root, c10::ArrayRef<at::Tensor> inputs,
                                                    const at::Tensor& output) {
  return root_transfers(Transfer::Kind::send, rank, size, sequence, root, inputs, output);
}

std::optional<DirectTransfers> direct_broadcast_transfers(int rank, int size, uint32_t sequence,
                                                        int root, const at::Tensor& tensor) {
  // Among two ranks, neither can have two links.
  if (size < 3) return std::nullopt;
  const std::optional<SmallTensor> bytes = small_tensor(tensor);
  if (!bytes) return std::nullopt;
  const TreeLinks links = tree_links(rank, size, root);
  // A leaf counts 1, its parent, and is turned away; an inner rank with one child counts 2 and
  // qualifies.
  const size_t count = links.children.size() + (links.parent >= 0 ? 1 : 0);
  if (count < 2 || count > static_cast<size_t>(kMostDirectPeers)) return std::nullopt;
  DirectTransfers direct;
  // The receive goes first because the sends below pass on the very bytes it fills in.
  if (links.parent >= 0) {
    direct.transfers.push_back({Transfer::Kind::recv, links.parent, bytes->data, bytes->bytes,
                                collective_tag(links.parent, OperationLabel::Kind::broadcast, sequence, 0)});
  }
  for (int child : links.children) {
    direct.transfers.push_back({Transfer::Kind::send, child, bytes->data, bytes->bytes,
                                collective_tag(rank, OperationLabel::Kind::broadcast, sequence, 0)});
  }
  // `own` keeps its default, as a broadcast has a single tensor and no part to copy.
  return direct;
}

}  // namespace orbel::ucx

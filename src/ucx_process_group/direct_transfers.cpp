#include "direct_transfers.hpp"

#include "contiguous_outputs.hpp"
#include "tag_layout.hpp"
#include "tree_broadcast.hpp"

namespace orbel::ucx {
namespace {

bool fits(const at::Tensor& t) { return plain_bytes(t) && t.nbytes() <= kImmediateLimit; }

bool suits(int rank, int size, int root) {
  return rank == root && size >= 3 && size <= kMostDirectPeers + 1;
}

}  // namespace

std::optional<DirectTransfers> direct_gather_transfers(int rank, int size, uint32_t sequence,
                                                   int root, const at::Tensor& input,
                                                   c10::ArrayRef<at::Tensor> outputs) {
  if (!suits(rank, size, root) || !plain_bytes(input) || !plain_bytes(outputs[rank])) {
    return std::nullopt;
  }
  DirectTransfers root_side;
  for (int peer = 0; peer < size; ++peer) {
    if (peer == rank) continue;
    const at::Tensor& into = outputs[peer];
    if (!fits(into)) return std::nullopt;
    root_side.transfers.push_back({Transfer::Kind::recv, peer, into.data_ptr(), into.nbytes(),
                                   collective_tag(peer, sequence, 0)});
  }
  root_side.own = {outputs[rank].data_ptr(), input.data_ptr(), outputs[rank].nbytes()};
  return root_side;
}

std::optional<DirectTransfers> direct_scatter_transfers(int rank, int size, uint32_t sequence,
                                                    int root, c10::ArrayRef<at::Tensor> inputs,
                                                    const at::Tensor& output) {
  if (!suits(rank, size, root) || !plain_bytes(output) || !plain_bytes(inputs[rank])) {
    return std::nullopt;
  }
  DirectTransfers root_side;
  for (int peer = 0; peer < size; ++peer) {
    if (peer == rank) continue;
    const at::Tensor& from = inputs[peer];
    if (!fits(from)) return std::nullopt;
    root_side.transfers.push_back({Transfer::Kind::send, peer, from.data_ptr(), from.nbytes(),
                                   collective_tag(rank, sequence, 0)});
  }
  root_side.own = {output.data_ptr(), inputs[rank].data_ptr(), output.nbytes()};
  return root_side;
}

std::optional<DirectTransfers> direct_broadcast_transfers(int rank, int size, uint32_t sequence,
                                                        int root, const at::Tensor& tensor) {
  if (size < 3 || !fits(tensor)) return std::nullopt;
  const TreeLinks links = tree_links(rank, size, root);
  const size_t count = links.children.size() + (links.parent >= 0 ? 1 : 0);
  if (count < 2 || count > static_cast<size_t>(kMostDirectPeers)) return std::nullopt;
  DirectTransfers direct;
  if (links.parent >= 0) {
    direct.transfers.push_back({Transfer::Kind::recv, links.parent, tensor.data_ptr(),
                                tensor.nbytes(), collective_tag(links.parent, sequence, 0)});
  }
  for (int child : links.children) {
    direct.transfers.push_back({Transfer::Kind::send, child, tensor.data_ptr(), tensor.nbytes(),
                                collective_tag(rank, sequence, 0)});
  }
  return direct;
}

}  // namespace orbel::ucx

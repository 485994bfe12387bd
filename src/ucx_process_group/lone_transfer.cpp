#include "lone_transfer.hpp"

#include "contiguous_outputs.hpp"
#include "tag_layout.hpp"
#include "tree_broadcast.hpp"

namespace orbel::ucx {
namespace {

// Its bytes are its values (no conjugate or negative view), and few.
bool fits(const at::Tensor& t) { return plain_bytes(t) && t.nbytes() <= kImmediateLimit; }

LoneTransfer send_to(int peer, int rank, uint32_t sequence, const at::Tensor& t) {
  LoneTransfer lone;
  lone.transfer = {Transfer::Kind::send, peer, t.data_ptr(), t.nbytes(),
                   collective_tag(rank, sequence, 0)};
  return lone;
}

LoneTransfer receive_from(int peer, uint32_t sequence, const at::Tensor& t) {
  LoneTransfer lone;
  lone.transfer = {Transfer::Kind::recv, peer, t.data_ptr(), t.nbytes(),
                   collective_tag(peer, sequence, 0)};
  return lone;
}

OwnPart own_part(const at::Tensor& to, const at::Tensor& from) {
  return {to.data_ptr(), from.data_ptr(), to.nbytes()};
}

}  // namespace

std::optional<LoneTransfer> lone_broadcast_transfer(int rank, int size, uint32_t sequence,
                                                    int root, const at::Tensor& tensor) {
  if (size < 2 || !fits(tensor)) return std::nullopt;
  const TreeLinks links = tree_links(rank, size, root);
  if (links.parent < 0 && links.children.size() == 1) {
    return send_to(links.children[0], rank, sequence, tensor);
  }
  if (links.parent >= 0 && links.children.empty()) {
    return receive_from(links.parent, sequence, tensor);
  }
  return std::nullopt;
}

std::optional<LoneTransfer> lone_scatter_transfer(int rank, int size, uint32_t sequence, int root,
                                                  c10::ArrayRef<at::Tensor> inputs,
                                                  const at::Tensor& output) {
  if (size < 2 || !fits(output)) return std::nullopt;
  if (rank != root) return receive_from(root, sequence, output);
  if (size != 2) return std::nullopt;
  const at::Tensor& theirs = inputs[1 - rank];
  const at::Tensor& mine = inputs[rank];
  if (!fits(theirs) || !plain_bytes(mine)) return std::nullopt;
  LoneTransfer lone = send_to(1 - rank, rank, sequence, theirs);
  lone.own = own_part(output, mine);
  return lone;
}

std::optional<LoneTransfer> lone_gather_transfer(int rank, int size, uint32_t sequence, int root,
                                                 const at::Tensor& input,
                                                 c10::ArrayRef<at::Tensor> outputs) {
  if (size < 2 || !fits(input)) return std::nullopt;
  if (rank != root) return send_to(root, rank, sequence, input);
  if (size != 2) return std::nullopt;
  const at::Tensor& theirs = outputs[1 - rank];
  const at::Tensor& mine = outputs[rank];
  if (!fits(theirs) || !plain_bytes(mine)) return std::nullopt;
  LoneTransfer lone = receive_from(1 - rank, sequence, theirs);
  lone.own = own_part(mine, input);
  return lone;
}

}  // namespace orbel::ucx

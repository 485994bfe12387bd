/*
 * Builds sends and receives as operations of one round with one transfer, for the caller to start.
 * The tag a message travels under includes its sender's rank, so a receive picks its peer by the
 * tag alone, and one from any rank leaves that part out of the comparison.
 */
#include "point_to_point_ops.hpp"

#include <string>

#include "recycled_blocks.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {
namespace {

class PointToPoint final : public Operation {
 public:
  PointToPoint(bool is_send, int self, int peer, int tag, void* data, size_t size)
      : Operation({is_send ? OperationLabel::Kind::send : OperationLabel::Kind::recv, peer, tag},
                  false) {
    add_round();
    if (is_send) {
      add_send(peer, data, size, user_tag(self, tag));
    } else {
      // Here the sender is the peer, so both ends arrive at the same tag.
      add_recv(peer, data, size, user_tag(peer, tag));
    }
  }
};

class ReceiveFromAny final : public Operation {
 public:
  ReceiveFromAny(int tag, void* data, size_t size)
      : Operation({OperationLabel::Kind::recv, -1, tag}, false) {
    add_round();
    // The 0 is never compared: the mask set next clears the sender's bits, while the rest of the
    // tag must still match.
    Transfer& t = add_recv(-1, data, size, user_tag(0, tag));
    t.tag_mask = kFullTagMask & ~kSenderMask;
  }
};

}  // namespace

std::shared_ptr<Operation> make_recv_from_any(int tag, void* data, size_t size) {
  return make_recycled<ReceiveFromAny>(tag, data, size);
}

std::shared_ptr<Operation> make_send(int self, int dst, int tag, const void* data, size_t size) {
  return make_recycled<PointToPoint>(true, self, dst, tag, const_cast<void*>(data), size);
}

std::shared_ptr<Operation> make_recv(int self, int src, int tag, void* data, size_t size) {
  return make_recycled<PointToPoint>(false, self, src, tag, data, size);
}

}  // namespace orbel::ucx

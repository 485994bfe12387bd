#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

#include <orbel/process_group_ucx.hpp>

#include "absence_news.hpp"
#include "collective_failure.hpp"
#include "connect_back.hpp"
#include "farewell.hpp"
#include "immediate_transfer.hpp"
#include "message_drain.hpp"
#include "near_channel.hpp"
#include "near_mail.hpp"
#include "operation.hpp"
#include "pair_break.hpp"
#include "peer_liveness.hpp"
#include "peer_state.hpp"
#include "port.hpp"
#include "pull_channel.hpp"
#include "rendezvous.hpp"
#include "worker.hpp"

namespace orbel::ucx {

// The UCX side of one process group: the worker, an endpoint to each peer
// this rank has talked to, what is known of each peer's presence, and the
// operations in progress. A rank connects to a peer the first time an
// operation needs it, so each rank holds endpoints only to the peers it
// talks to. All UCX calls happen under one mutex, so work handles may be
// waited on from any thread.
class Communicator : private Port {
 public:
  using Options = ProcessGroupUCX::Options;

  // Joins the group and runs its first barrier, which every rank must
  // reach; throws if it cannot.
  Communicator(c10d::Store& store, int rank, int size, const Options& options);
  // Leaves the group (see leave()) unless it has already.
  ~Communicator() override;
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }
  // The group's time limit for an operation waited on without a limit of
  // its own (0: none); it starts as Options::default_timeout.
  std::chrono::milliseconds time_limit() const {
    return std::chrono::milliseconds(time_limit_ms_.load(std::memory_order_relaxed));
  }
  void set_time_limit(std::chrono::milliseconds limit) {
    time_limit_ms_.store(limit.count(), std::memory_order_relaxed);
  }

  // Connects to these peers now (those not yet connected, fetching their
  // addresses in one store request). Throws if an address cannot be had.
  // Unless `ask_back` is false, each newly connected peer is asked to
  // connect back (see connect_back.hpp).
  void connect(const std::vector<int>& peers, bool ask_back = true);
  // How many peers (itself included) this rank holds an endpoint to.
  int connected_peers();

  // Connects to the operation's peers, posts its first round and keeps it
  // moving until it is done.
  std::shared_ptr<Operation> start(std::shared_ptr<Operation> op);
  // The collectives' common order; every rank numbers them alike, so each
  // number is taken once, atomically, by whichever thread starts one.
  uint32_t next_collective_sequence();
  // How many collectives this rank has started, the group's set-up not
  // counted; ranks that start the same ones agree on it.
  uint64_t collectives_started() const {
    return collective_sequence_.load(std::memory_order_relaxed);
  }
  // Collective `sequence`, whose only transfer here is `t`, done inside the
  // call: true if `t` completed at once. False, with nothing sent or
  // received, whenever the collective needs the full path (its message has
  // not arrived, UCX would have to wait to send, the peer is not connected
  // or is absent, the group is broken or has left); start it then.
  bool complete_now(uint32_t sequence, const ImmediateTransfer& t);
  // Collective `sequence`, whose transfers here are `transfers` (each with
  // another peer; receives first, then the sends that may pass on what
  // they received), done inside the call, in that order: true if all
  // completed. False, with nothing sent or received, unless every one goes
  // through a ring (near_mail.hpp) and every message is there or has room;
  // start it then.
  bool complete_all_now(uint32_t sequence, c10::ArrayRef<ImmediateTransfer> transfers);
  // Collective `sequence` of two ranks, which is one exchange: sends `send`
  // and, within a few rounds of progress, receives `recv` from the same
  // peer, inside the call. See ExchangeOutcome for what is left to do.
  ExchangeOutcome exchange_now(uint32_t sequence, const ImmediateTransfer& send,
                               const ImmediateTransfer& recv);

  // Blocks until `op` has finished or `timeout` (0: none) has passed; spins
  // briefly, then sleeps on the worker's wake-up descriptor. Returns false
  // on timeout. Does not throw the operation's error, but hands it over in
  // `error` (when given) once finished.
  bool wait(const Operation& op, std::chrono::milliseconds timeout,
            std::exception_ptr* error = nullptr);
  // One round of progress without blocking; whether `op` has finished.
  bool test(const Operation& op);
  // Whether `op` has finished, and how; safe from any thread.
  bool finished(const Operation& op);
  std::exception_ptr error(const Operation& op);
  // Fails `op`, which has outrun its time limit (`limit`, called
  // `limit_name` in the error), unless it has finished meanwhile: its
  // receives are withdrawn so that they can never take a later message,
  // and a collective breaks the group, since the ranks can no longer agree
  // on which collective is which.
  void abandon(Operation& op, std::chrono::milliseconds limit,
               const char* limit_name = "the time limit");
  // Says goodbye to every peer still here and closes the endpoints; what
  // has not finished by then fails. Work handles may outlive it: their
  // operations are finished from then on.
  void leave();

 private:
  struct Peer {
    Communicator* owner = nullptr;
    int rank = -1;
    ucp_ep_h endpoint = nullptr;
    PeerState state;
    // Reading large messages out of its memory (see memory_pull.hpp):
    // whether we have read its proof (and its pid then), whether we have
    // told it so, and whether it has told us that it can read ours.
    bool identity_checked = false;
    bool readable = false;
    PullIdentity identity;
    bool told_readable = false;
    bool may_offer = false;
    // The last share of its offers' copies we opened (shared_pull.hpp).
    uint16_t last_share = 0;
    // Its ring segment's introduction, kept until we are connected to it
    // and have read its proof.
    std::optional<NearNote> near_introduction;
  };

  // Port, for the operations; called with the mutex held.
  const PeerState& peer(int rank) const override { return peers_[rank].state; }
  int group_size() const override { return size_; }
  const std::vector<int>& absent_peers() const override { return absent_; }
  void post(Transfer& transfer) override;
  bool message_waiting(const Transfer& receive) override;
  void cancel(Transfer& transfer) override;
  std::string take_offer(Transfer& receive) override;
  void decline_offer(Transfer& receive) override;
  bool widen_for_offer(Transfer& receive) override;
  // Every active operation's widen_for_offers(); true if one widened.
  bool widen_for_offers_locked();
  // Tells `peer` we are done with its offer sent under `offer_tag`.
  void answer_offer(int peer, ucp_tag_t offer_tag);

  static void on_endpoint_error(void* arg, ucp_ep_h ep, ucs_status_t status);
  void open_endpoint(Peer& peer, const std::string& address);
  void on_connect_back(int peer, const std::string& address);
  void on_goodbye(int peer, int64_t completed_through);
  void on_news(int sender, const AbsenceNewsItem& item);
  void on_collective_failure(int sender, const CollectiveFailureItem& item);
  void on_pair_break(int sender, const PairBreakItem& item);
  void on_pull_identity(int sender, const PullIdentity& identity);
  void on_pull_done(int sender, const PullDone& done);
  // Our offered send to `peer` with `tag` that no answer has closed yet,
  // among every active operation's, or null.
  Transfer* open_offer(int peer, ucp_tag_t tag);
  // A receiver asks us to write our part of a shared offer.
  void on_share_request(int receiver, const ShareRequest& request);
  // Reads the offered message of `receive` together with its sender, who
  // writes part of it (shared_pull.hpp); what failed, or empty.
  std::string read_shared(Transfer& receive, const PullOffer& offer, ShareWords& words);
  void on_near_note(int sender, const NearNote& note);
  // Maps `peer`'s ring segment, once it has introduced it and we have read
  // its memory, and tells it from which collective on we write there.
  void start_writing_near(Peer& peer);
  // The collective a message's tag belongs to, in full: the tag holds its
  // low 24 bits, and every collective in progress is near the count.
  uint64_t sequence_of(ucp_tag_t tag) const;
  // Whether a collective transfer (a Transfer's or an ImmediateTransfer's
  // fields) goes through a ring.
  bool moves_near(Transfer::Kind kind, int peer, ucp_tag_t tag, size_t length) const;
  // Nothing reads the bytes of our offers to `peer` any more: it is gone.
  void close_offers_to(int peer);
  void note_absent(int peer, bool was_absent);
  // Peers on this host whose process has ended (peer_liveness.hpp) fail
  // as UCX fails a peer whose process has gone, with the status it reports.
  void note_ended(const std::vector<int>& peers);
  void judge_suspects();
  void pass_on_absence(const Operation& op);
  void record_completion(int64_t collective_sequence);
  // Bookkeeping once an operation has finished, and news of its failure.
  void on_finished(Operation& op);
  // Fails collective `sequence` and every later one, here and, through
  // the connected peers except `heard_from`, everywhere. `why` is what
  // later collectives here report, `news` what the others hear.
  void break_collectives(int64_t sequence, int origin, const std::string& why,
                         const std::string& news, int heard_from);
  std::string broken_group_error(const Operation& op) const;
  void break_pair(int peer, const std::string& reason);
  bool needs_endpoint(int peer) const;
  // Whether collective `sequence` may move a transfer with `peer` outside
  // an operation: everything about them is as usual.
  bool usual_for_now(uint32_t sequence, int peer) const;
  std::vector<ucp_ep_h> endpoints_except(int a, int b) const;

  void join(c10d::Store& store);
  // The peers of transfers UCX still holds (every peer for a receive
  // from any rank), messages being dropped included.
  std::vector<int> peers_with_transfers_in_flight();
  // Whether UCX still holds a request of ours.
  bool ucx_holds_transfers();
  void shutdown();
  // One round of progress; `drain`: until UCX has nothing more to report.
  // Returns whether UCX reported anything (data moving, a message in).
  bool progress_locked(bool drain = false);
  // Progresses until the answers to peers' offers have left this rank.
  void send_answers_locked();
  // Hands over the control messages that have come in (see
  // control_channel.hpp) and keeps a receive posted for each kind.
  void collect_control_messages();
  // Up to `rounds` rounds of progress under one lock, until `op` finished;
  // whether it has.
  // `active`, if given, says whether UCX reported anything meanwhile.
  bool poll(const Operation& op, unsigned rounds, std::exception_ptr* error = nullptr,
            bool* active = nullptr);
  void advance_locked(Operation& op);
  void sleep_until_event(const Operation& op, std::chrono::milliseconds limit);

  const int rank_;
  const int size_;
  const Options options_;
  // More ranks of the group on this host than it has cores: a waiting
  // thread gives its core up at once instead of spinning first.
  bool shares_cores_ = false;
  std::mutex mutex_;
  std::unique_ptr<Worker> worker_;
  std::vector<Peer> peers_;
  std::vector<int> absent_;        // lost or departed, in the order learnt
  std::vector<int> newly_absent_;  // not yet told to the operations
  // Peers whose endpoint failed, and since when; judged lost after
  // options_.loss_grace unless a goodbye comes first.
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> suspects_;
  PeerLiveness liveness_;
  Farewell farewell_;
  AbsenceNews news_;
  CollectiveFailures failures_;
  PairBreaks pair_breaks_;
  ConnectBack connect_back_;
  PullChannel pulls_;
  NearChannel near_notes_;
  // Created with the worker and gone before it.
  std::unique_ptr<NearMail> near_;
  MessageDrain drain_;
  std::vector<std::shared_ptr<Operation>> active_;
  uint64_t completions_seen_ = 0;
  // Rounds of progress in a row that moved nothing; after so many, small
  // receives look for offers that they cannot match (widen_for_offers()).
  static constexpr unsigned kQuietRoundsBeforeWidening = 256;
  unsigned quiet_rounds_ = 0;
  // The listeners for control messages were last asked at this count of
  // completions (and have been posted once `listening_`).
  uint64_t listeners_checked_at_ = 0;
  bool listening_ = false;
  std::atomic<uint64_t> collective_sequence_{0};
  std::atomic<int64_t> time_limit_ms_;
  // Collectives from this sequence on fail everywhere: one failed on
  // `broken_origin_`, and `broken_` says which and why.
  int64_t broken_from_ = INT64_MAX;
  int broken_origin_ = -1;
  std::string broken_;
  // The first collective that failed here; a goodbye never claims it.
  int64_t first_failed_ = INT64_MAX;
  // Every collective up to this sequence has finished here (the first
  // barrier is 0); later ones that finished early wait in
  // `completed_ahead_`.
  int64_t completed_through_ = -1;
  std::set<int64_t> completed_ahead_;
  // Connecting fetches addresses from the store; one batch at a time, taken
  // before `mutex_` and never the other way round.
  std::mutex connect_mutex_;
  std::unique_ptr<Rendezvous> rendezvous_;
};

}  // namespace orbel::ucx

#include "gnutella/leaf_routing.h"

#include <utility>

#include "platform/async_wake.h"

namespace qv::gnutella {

namespace {

struct EncodeJob {
  std::uint64_t generation = 0;
  QrpTable table;
};

struct Encoded {
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> compressed;
};

}  // namespace

struct LeafRouting::Encoder {
  Encoder(platform::EventLoop& loop, LeafRouting& owner)
      : worker(
            loop,
            [](EncodeJob& job, platform::WorkerThread<EncodeJob, Encoded>::Outbox& out) {
              out.post(Encoded{job.generation, compressQrpPatch(job.table)});
            },
            [&owner](Encoded& done) { owner.encoded(done.generation, done.compressed); }) {}

  platform::WorkerThread<EncodeJob, Encoded> worker;
};

LeafRouting::LeafRouting(LinkSender& links, const library::Library& library)
    : links_(links), library_(library) {}

LeafRouting::~LeafRouting() = default;

void LeafRouting::linkUp(platform::Socket socket) {
  if (!links_.isUltrapeer(socket)) return;
  if (!haveTable_) take(library_.fileTable()->keywordSlots());
  if (!update_.empty()) {
    sendUpdate(socket);
  } else {
    startEncoding();  // when it is ready, every ultrapeer gets it, this one too
  }
}

void LeafRouting::libraryPublished(const library::FileTablePtr& table) {
  const library::KeywordSlots& slots = table->keywordSlots();
  if (haveTable_ && slots == slots_) return;
  take(slots);
  if (anyUltrapeer()) startEncoding();
}

void LeafRouting::take(const library::KeywordSlots& slots) {
  haveTable_ = true;
  slots_ = slots;
  table_ = QrpTable(slots);
  update_.clear();
  ++generation_;
}

void LeafRouting::startEncoding() {
  if (encodingFor_ == generation_) return;  // under way, or done and failed
  encodingFor_ = generation_;
  if (!encoder_) encoder_ = std::make_unique<Encoder>(library_.loop(), *this);
  encoder_->worker.submit(EncodeJob{generation_, table_});
}

void LeafRouting::encoded(std::uint64_t generation, const std::vector<std::uint8_t>& compressed) {
  if (generation != generation_) return;  // a newer table is on its way
  update_ = frameQrpUpdate(table_.size(), compressed, platform::makeGuid);
  sendToAll();
}

bool LeafRouting::anyUltrapeer() const {
  bool any = false;
  links_.forEachLink([&](platform::Socket socket) { any = any || links_.isUltrapeer(socket); });
  return any;
}

void LeafRouting::sendToAll() {
  links_.forEachLink([&](platform::Socket socket) {
    if (links_.isUltrapeer(socket)) sendUpdate(socket);
  });
}

void LeafRouting::sendUpdate(platform::Socket socket) {
  // Control: a table is whole or useless, so none of it may be dropped.
  for (const auto& descriptor : update_) {
    links_.send(socket, descriptor.data(), descriptor.size(), net::SendClass::Control);
  }
}

}  // namespace qv::gnutella

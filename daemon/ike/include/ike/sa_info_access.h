// Read access to one IKE SA for the information consumers (the IKE command listener): its information record,
// identities, counters and exchange window. Used only while the SA's events are serialised (inside the SA's
// information request), so it reads the SA's fields in place.
#pragma once

#include <ike/ike_sa.h>

#include <cstdint>

// What a synchronous reader gets: the information record, the own and peer IKE and EAP identities (copies the
// reader owns: the destructor frees them), the counters and the exchange counts.
struct IkeSaFullInfo {
  IkeSaFullInfo();
  IkeSaFullInfo(const IkeSaFullInfo&) = delete;
  IkeSaFullInfo& operator=(const IkeSaFullInfo&) = delete;
  ~IkeSaFullInfo();
  // Fills everything from an SA serialised with the caller.
  void fill(IkeSa* sa);

  IkeSaInfoRecord record{};
  IkeIdentity identities[4];
  IkeSa::Statistics statistics;
  uint32_t exchange_count = 0;
  uint32_t exchanges_in_progress[2] = {};
};

class IkeSaInfoAccess {
public:
  virtual ~IkeSaInfoAccess() = default;
  virtual IkeSaInfoRecord& infoRecord() = 0;
  // The peer's identity when peer is set, else the own one.
  virtual const IkeIdentity& ikeIdentity(bool peer) = 0;
  virtual const IkeIdentity& eapIdentity(bool peer) = 0;
  virtual const IkeIdentity& ppkIdentity() = 0;
  virtual IkeSa::Statistics statistics() = 0;
  virtual uint32_t exchangeCount() = 0;
  // Exchanges in progress as initiator (side 0) or responder (side 1).
  virtual uint32_t exchangesInProgress(uint32_t side) = 0;
  // Six words describing the window entry at index (message ids, the entry's flag and next bytes, a status of 3
  // for no exchange, 2 for one with a pending item, else 1), or null when there is no entry.
  virtual const uint32_t* windowEntry(uint32_t index) = 0;
  // Stores the SA's IKE rule id and returns it.
  virtual uint32_t setIkeRule(const uint32_t* rule) = 0;
};

class IkeSaInfoAccessor final : public IkeSaInfoAccess {
public:
  explicit IkeSaInfoAccessor(IkeSa* sa) : sa_(sa) {}
  IkeSaInfoRecord& infoRecord() override { return record_; }
  const IkeIdentity& ikeIdentity(bool peer) override;
  const IkeIdentity& eapIdentity(bool peer) override;
  const IkeIdentity& ppkIdentity() override { return sa_->ppkId(); }
  IkeSa::Statistics statistics() override { return sa_->statistics(); }
  uint32_t exchangeCount() override { return sa_->exchangeCount(); }
  uint32_t exchangesInProgress(uint32_t side) override { return sa_->exchangesInProgress(side); }
  const uint32_t* windowEntry(uint32_t index) override;
  uint32_t setIkeRule(const uint32_t* rule) override;

private:
  IkeSa* sa_;
  IkeSaInfoRecord record_{};
  uint32_t window_[6] = {0, 0, 255, 0, 0, 0};
};

// The SA's own work items.
#include <ikev2/ike2_work.h>

#include <ike/ike_sa.h>
#include <ike/tickets.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

bool Ike2WorkRequest::isReadyFor(IkeSa* sa) const { return sa->state() >= IKE2_WORK_READY_STATE; }

// A filter applied by kind: the QCD token is wanted unless its secret is set to "no", the ticket
// request only while a resumption key is present, and other kinds pass.
bool ike2_work_wanted(uint32_t kind) {
  if (kind == IKE_REQ_SEND_QCD_TOKEN) return ZOZIDUV::server.IKE.QCD_SECRET.get() != "no";
  if (kind == IKE_REQ_REQUEST_TICKET) return ike_resumption_key_present();
  return true;
}

// The settings are consulted at run time, so an unwanted request ends without reaching the base
// class.
void Ike2WorkRequest::execute(IkeSa* sa) {
  if (!ike2_work_wanted(kind_)) return;
  IkeRequest::execute(sa);
}

// One static object per request, built on first use and shared by callers, so the reference stays
// valid.
Ike2WorkRequest& ike2_request_send_qcd_token() {
  static Ike2WorkRequest request(IKE_REQ_SEND_QCD_TOKEN, 0x20);
  return request;
}
Ike2WorkRequest& ike2_request_set_window_size() {
  static Ike2WorkRequest request(IKE_REQ_SET_WINDOW_SIZE, 0x40);
  return request;
}
Ike2WorkRequest& ike2_request_request_ticket() {
  static Ike2WorkRequest request(IKE_REQ_REQUEST_TICKET, 0x100000);
  return request;
}
Ike2WorkRequest& ike2_request_additional_addresses() {
  static Ike2WorkRequest request(IKE_REQ_ADDITIONAL_ADDRESSES, 0x8000000);
  return request;
}
Ike2WorkRequest& ike2_request_check_nat() {
  static Ike2WorkRequest request(IKE_REQ_CHECK_NAT, 0x10000000);
  return request;
}

bool Ike2RequestRrCheck::isReadyFor(IkeSa* sa) const { return sa->state() >= IKE2_WORK_READY_STATE; }

// A copy is marked heap-owned, so cloning it again returns the same object.
IkeEvent* Ike2RequestRrCheck::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new Ike2RequestRrCheck(*this);
  copy->markHeapCopy();
  return copy;
}

Ike2TcpFailure ike2_tcp_connect_failed(uint8_t state, bool initiator, bool timer_armed, uint8_t& retries,
                                       uint32_t& delay) {
  delay = 0;
  if (state == 0x10) return Ike2TcpFailure::DeleteSa;
  // Only the low four bits matter: 0xE7 counts as 0xF7 and is late, 0xF3 is not.
  const bool late = (state | 0xF0) >= 0xF5;
  if (!late) return Ike2TcpFailure::UseCurrent;
  if (initiator && !timer_armed) {
    ++retries;
    if (retries < 4) {
      // One second more for every failed attempt: 1, 2, 3.
      delay = retries;
      return Ike2TcpFailure::RetryLater;
    }
  }
  // While the timer is armed the failure is not counted again, and delay stays 0.
  if (initiator && timer_armed && retries < 4) return Ike2TcpFailure::RetryLater;
  return Ike2TcpFailure::ResendAll;
}

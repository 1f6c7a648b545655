// Small pieces shared by the bench programs (floor, measurer, motion load): a monotonic clock
// in nanoseconds, the WebSocket accept key, and a bus match for BlueZ's characteristic values.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstring>

namespace bench {

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Sec-WebSocket-Accept for a client key: base64(SHA-1(key + the protocol's fixed GUID)).
// out must hold 29 bytes (28 characters and a NUL).
inline void websocket_accept(const char* key, std::size_t key_len, char* out) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  char joined[128];
  if (key_len > sizeof joined - sizeof kGuid) key_len = sizeof joined - sizeof kGuid;
  std::memcpy(joined, key, key_len);
  std::memcpy(joined + key_len, kGuid, sizeof kGuid - 1);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined), key_len + sizeof kGuid - 1, digest);
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
}

// SCHED_FIFO at this priority for the calling thread, or back to normal with 0. A tool drops
// it before it exits: the kernel's clean-up of an exiting task can busy-wait for a task of
// lower priority on the same CPU, which then never runs.
inline void set_realtime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  sched_setscheduler(0, priority ? SCHED_FIFO : SCHED_OTHER, &param);
}

// Every notification of a GATT characteristic is a PropertiesChanged of its Value.
inline constexpr char kValueMatch[] =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.bluez.GattCharacteristic1'";

}  // namespace bench

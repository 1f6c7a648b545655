// Small pieces shared by the bench programs (floor, measurer, motion load): a monotonic clock
// in nanoseconds, the WebSocket accept key, and a bus match for BlueZ's characteristic values
// with the reader of their bytes.
#pragma once

#include <sched.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>
#include <cstring>

namespace bench {

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// SHA-1 of a short message (the WebSocket handshake is its only use here), written out so that
// the floor loads no crypto library: its start and its memory are part of what it measures.
inline void sha1(const unsigned char* data, std::size_t len, unsigned char out[20]) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  const std::uint64_t bits = std::uint64_t{len} * 8;
  const std::size_t padded = (len + 8) / 64 * 64 + 64;
  for (std::size_t block = 0; block < padded; block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      std::uint32_t word = 0;
      for (int k = 0; k < 4; ++k) {
        const std::size_t at = block + static_cast<std::size_t>(i * 4 + k);
        std::uint8_t byte = 0;
        if (at < len) {
          byte = data[at];
        } else if (at == len) {
          byte = 0x80;
        } else if (at >= padded - 8) {
          byte = static_cast<std::uint8_t>(bits >> (8 * (padded - 1 - at)));
        }
        word = (word << 8) | byte;
      }
      w[i] = word;
    }
    for (int i = 16; i < 80; ++i)
      w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  for (int i = 0; i < 20; ++i)
    out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
}

// Sec-WebSocket-Accept for a client key: base64(SHA-1(key + the protocol's fixed GUID)).
// out must hold 29 bytes (28 characters and a NUL).
inline void websocket_accept(const char* key, std::size_t key_len, char* out) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char joined[128];
  if (key_len > sizeof joined - sizeof kGuid) key_len = sizeof joined - sizeof kGuid;
  std::memcpy(joined, key, key_len);
  std::memcpy(joined + key_len, kGuid, sizeof kGuid - 1);
  unsigned char digest[21] = {};  // 20 bytes, and a zero to make up the last group of three
  sha1(joined, key_len + sizeof kGuid - 1, digest);
  for (int i = 0; i < 7; ++i) {
    const std::uint32_t group = (std::uint32_t{digest[3 * i]} << 16) |
                                (std::uint32_t{digest[3 * i + 1]} << 8) | digest[3 * i + 2];
    for (int k = 0; k < 4; ++k)
      out[4 * i + k] = kBase64[(group >> (18 - 6 * k)) & 63];
  }
  out[27] = '=';
  out[28] = '\0';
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

// The bytes of Value in such a signal, read where they lie in the message; false when it
// holds none. They live as long as the message.
inline bool read_value(sd_bus_message* m, const std::uint8_t** data, std::size_t* size) {
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    if (std::strcmp(key, "Value") == 0) {
      const void* bytes = nullptr;
      if (sd_bus_message_enter_container(m, 'v', "ay") <= 0) return false;
      if (sd_bus_message_read_array(m, 'y', &bytes, size) < 0) return false;
      *data = static_cast<const std::uint8_t*>(bytes);
      return true;
    }
    if (sd_bus_message_skip(m, "v") < 0) return false;
    sd_bus_message_exit_container(m);
  }
  return false;
}

}  // namespace bench

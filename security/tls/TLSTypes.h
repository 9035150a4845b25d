// The TLS vocabulary of the session: record content types, alert levels and
// the alert descriptions it sends, the cipher suites it speaks (RSA key
// exchange, CBC, SHA-1 MACs) and their names.
#pragma once

#include <cstdint>

enum class ETLSContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

enum class ETLSAlertLevelType : uint8_t { Warning = 1, Fatal = 2 };

enum class ETLSDescriptionType : uint8_t {
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  DecryptionFailed = 21,
  HandshakeFailure = 40,
  NoCertificate = 41,
  BadCertificate = 42,
  DecryptError = 51,
};

enum class ECipherKind : uint8_t { Undefined = 0, TripleDES = 1, AES128 = 2, AES256 = 3 };

struct SCipherSuite {
  uint16_t wCode;
  ECipherKind eKind;
};

// In preference order.
constexpr SCipherSuite s_CipherSuites[] = {
    {0x0035, ECipherKind::AES256},  // TLS_RSA_WITH_AES_256_CBC_SHA
    {0x002F, ECipherKind::AES128},  // TLS_RSA_WITH_AES_128_CBC_SHA
    {0x000A, ECipherKind::TripleDES},  // TLS_RSA_WITH_3DES_EDE_CBC_SHA
};
constexpr int CIPHER_SUITES_COUNT = static_cast<int>(sizeof(s_CipherSuites) / sizeof(s_CipherSuites[0]));

// Indexed by ECipherKind.
constexpr const char* s_vszCipherNames[] = {"Undefined", "3DES", "AES-128", "AES-256"};

// Where the session is.
enum class ESecureSessionState : uint8_t { Idle = 0, Handshaking = 1, Established = 2, Failed = 3 };
// What the record reader is doing.
enum class ERecordReadState : uint8_t { Header = 0, Body = 1, Stopped = 2 };

constexpr int TLS_HEADER_SIZE = 5;
constexpr int TLS_MAX_FRAGMENT = 16384;
constexpr int TLS_MASTER_SECRET_SIZE = 48;
constexpr int TLS_RANDOM_SIZE = 32;
constexpr int TLS_VERIFY_DATA_SIZE = 12;
constexpr int SSL3_FINISHED_SIZE = 36;
// The MAC and the padding-length byte of one record.
constexpr int TLS_RECORD_OVERHEAD = 21;

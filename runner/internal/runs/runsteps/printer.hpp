// The "printer" step kind: watches one print on a 3D printer on the local
// network until it finishes. Each turn opens a short MQTT 3.1.1 session to
// the printer over TLS, asks for its full status, reads the first status
// report, disconnects and judges it.
//
//   cfg.Handlers["printer"] = std::make_shared<runsteps::Printer>(nullptr, pins_path);
//
// A printer's certificate is its own, signed by no authority: the first one
// a printer (by host and serial) shows is pinned in the pins file (0600),
// and a different one later fails the step for good before the access code
// is sent. A step may name the certificate's SHA-256 itself (`certSha256`).
// The access code comes from an environment variable a run may read; it
// never appears in a note, an output, an error or a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/runs/runs/steps.hpp"

namespace qvl::runsteps {

// The fields of a status report the step reads.
struct PrinterReport {
  std::string state{};  // gcode_state
  std::string job{};    // subtask_name
  double percent = 0;
  int64_t remaining = 0;  // minutes
  int64_t layer = 0;
  int64_t layers = 0;
  int64_t error = 0;
};

// The report in one message, when it is one: a JSON object whose "print"
// holds a non-empty "gcode_state".
[[nodiscard]] std::optional<PrinterReport> parsePrinterReport(std::string_view message);
// "running, layer 120 of 300, 35 min left".
[[nodiscard]] std::string printerNote(const PrinterReport& r);

// A connection to the printer: a byte stream and the certificate it showed.
class PrinterConn {
 public:
  virtual ~PrinterConn() = default;
  // Up to `n` bytes, at least one; an error at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  [[nodiscard]] virtual Result<> Write(std::string_view data) = 0;
  // The lowercase hexadecimal SHA-256 of the certificate the printer showed.
  [[nodiscard]] virtual std::string CertSHA256() const = 0;
};

// Opens a connection to host and port; every read and write ends by the
// deadline.
using PrinterDial = std::function<Result<std::unique_ptr<PrinterConn>>(const Context& ctx, const std::string& host,
                                                                       const std::string& port, base::Time deadline)>;
// TLS over TCP, the certificate not checked against any authority (the
// caller pins it).
[[nodiscard]] Result<std::unique_ptr<PrinterConn>> DialTLS(const Context& ctx, const std::string& host,
                                                           const std::string& port, base::Time deadline);

// The most an MQTT packet may hold: 4 MiB.
inline constexpr size_t kMaxMqttPacket = size_t{4} << 20;

struct MqttPacket {
  int type = 0;
  std::string body{};  // for a PUBLISH: the topic field, then the message
};

// Reads MQTT packets from a stream through a 4 KiB buffer.
class MqttReader {
 public:
  using ReadFn = std::function<Result<size_t>(char*, size_t)>;
  explicit MqttReader(ReadFn read) : read_(std::move(read)) {}
  // The next packet; "mqtt packet too large" past 4 MiB.
  [[nodiscard]] Result<MqttPacket> Next();

 private:
  [[nodiscard]] Result<> fill(size_t want);
  ReadFn read_;
  std::string buf_;
};

// One packet: the type and flags byte, the length of `rest` in MQTT's
// variable-length form, then `rest`.
[[nodiscard]] std::string mqttPacketBytes(uint8_t first, std::string_view rest);
// The packets the step writes.
[[nodiscard]] std::string mqttConnectPacket(std::string_view client_id, std::string_view user, std::string_view pass);
[[nodiscard]] std::string mqttSubscribePacket(std::string_view topic);
[[nodiscard]] std::string mqttPublishPacket(std::string_view topic, std::string_view message);
// The message of a PUBLISH body, when its topic field is whole.
[[nodiscard]] std::optional<std::string_view> mqttMessage(std::string_view body);

class Printer : public runs::ClockedHandler {
 public:
  // `pins` is the file of pinned certificates; `dial` null: DialTLS.
  Printer(runs::Clock now, std::string pins, PrinterDial dial = nullptr);
  [[nodiscard]] runs::StepResult Step(const Context& ctx, const runs::Call& call) override;

 private:
  [[nodiscard]] Result<PrinterReport> read(const Context& ctx, const std::string& host, const std::string& port,
                                           const std::string& serial, const std::string& code,
                                           const std::string& want_cert);
  [[nodiscard]] Result<> checkPin(const std::string& host, const std::string& serial, const std::string& seen,
                                  const std::string& want);

  std::string pins_;
  PrinterDial dial_;
  std::mutex pin_mu_;
};

}  // namespace qvl::runsteps

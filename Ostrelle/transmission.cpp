#include "Ostrelle/transmission.h"

#include <chrono>

#include "monitoring/logger/logger.h"
#include "platform/system.h"
#include "platform/tcp.h"

namespace ostrelle {

void sendEvent(const std::string& address, Args args) {
  auto [conn, err] = platform::Dial(address);
  if (err) {
    logger::LogErr("Connection to \"Kelvory\" has failed %s", err.text.c_str());
    return;
  }
  logger::LogInf("Connection to \"Kelvory\" is successful Address=%s)", address.c_str());

  // The wire image is the record and the trailing data as it lies in the argument vector, sent
  // together: nothing on the heap grows with the arguments, so scarce memory cannot stop it.
  const auto record = EncodeRecord(fillEventPacket(args));
  const std::string_view titles = args[arg::kTrailing];
  const std::span<const std::uint8_t> trailing(reinterpret_cast<const std::uint8_t*>(titles.data()),
                                               titles.size());

  auto [sended, write_err] = platform::SendAll(conn, record, trailing);
  // The close comes a second after the send, whatever the log does meanwhile.
  const auto close_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (write_err) {
    logger::LogErr("Transmission of message has failed: %s", write_err.text.c_str());
  } else {
    logger::HexDumpInf(record, trailing, "SocketTx: (Size=%d)", static_cast<int>(sended));
  }
  logger::CatchUp(close_at);
  platform::SleepUntil(close_at);
  conn.fd.Close();
}

}  // namespace ostrelle

#include "Ostrelle/transmission.h"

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

  const EventPacket packet = fillEventPacket(args);
  const misc::Bytes bin_packet = WireImage(packet, args[arg::kTrailing]);

  auto [sended, write_err] = platform::SendAll(conn, bin_packet);
  if (write_err) {
    logger::LogErr("Transmission of message has failed: %s", write_err.text.c_str());
  } else {
    logger::HexDumpInf(bin_packet, static_cast<std::int64_t>(bin_packet.size()),
                       "SocketTx: (Size=%d)", static_cast<int>(sended));
  }
  platform::SleepSeconds(1);
  conn.fd.Close();
}

}  // namespace ostrelle

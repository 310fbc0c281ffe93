// The service's outside input: update bodies as runs of packets, configuration blobs, the
// XML settings file's text and command datagrams, whole and split at a chosen offset.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/core/errors.h"
#include "ostrel/atoms/ostrel_packet.h"
#include "ostrel/compiler/parser.h"
#include "ostrel/config_list.h"
#include "ostrel/data_manager.h"
#include "ostrel/transport/settings.h"

namespace {

void DecodeBody(const uint8_t* data, size_t size) {
  size_t position = 0;
  while (position < size) {
    vqn::OstrelPacket packet;
    vqn::CodecResult r = packet.Decode(data + position, size - position);
    if (r.status != vqn::kCodecDone || r.count == 0) break;
    vqn::OstrelPacket copy(packet);
    if (copy.GetChoice() != packet.GetChoice()) std::abort();
    // The compiler's parse of each item (AutoX blobs are Base64 of a nested signature).
    if (packet.GetChoice() == vqn::OstrelPacket::kServerBasesOperation) {
      const vqn::ServerBasesOperation& operation = *packet.Getp_ServerBasesOperation();
      ostrel::ServerBasesParser parser;
      for (size_t i = 0; i < operation.BaseItems.size(); ++i) {
        ostrel::QueuedItem queued;
        parser.ParseSignature(operation.OstrelTimestamp, operation.BaseItems[i], &queued);
        if (i > 0) ostrel::SameBaseItem(operation.BaseItems[i - 1], operation.BaseItems[i]);
      }
    }
    position += r.count;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % (size + 1);
  try {
    DecodeBody(data, size);
    vqn::SequenceOF<vqn::ClientConfigItem> list;
    ostrel::ClientConfigList::FromBlob(nullptr, {data, size}, list);
    static ostrel::OstrelCommandProcessor* processor = [] {
      auto* manager = new ostrel::OstrelDataManager(nullptr);
      return new ostrel::OstrelCommandProcessor(nullptr, manager);
    }();
    static ostrel::sys_api::SysFactoryImpl* factory =
        new ostrel::sys_api::SysFactoryImpl(nullptr, nullptr);
    ostrel::Settings from_xml(nullptr, factory);
    from_xml.LoadSettingsFromXmlText(reinterpret_cast<const char*>(data), size, u"fuzz");
    ostrel::Settings from_bin(nullptr, factory);
    from_bin.LoadSettingsFromBin({data, size});
    processor->ParseInput(data, split);
    processor->ParseInput(data + split, size - split);
  } catch (const ZAQErrorException&) {
    // no memory for a declared size: a clear failure, not a crash
  }
  return 0;
}

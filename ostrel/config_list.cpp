#include "ostrel/config_list.h"

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "ostrel/atoms/ostrel_packet.h"

namespace ostrel {

namespace {

uint32_t CopyList(const vqn::SequenceOF<vqn::ClientConfigItem>& from,
                  vqn::SequenceOF<vqn::ClientConfigItem>& to) {
  try {
    to.Reset();
    for (size_t i = 0; i < from.size(); ++i) to.Append(from[i]);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"Error during ClientConfigLIst::Copy. Error code:%d", e.code());
    return 1;
  }
  return 0;
}

}  // namespace

uint32_t ClientConfigList::FromBlob(const ZAQAllocator* allocator, const ConfigBlob& blob,
                                    vqn::SequenceOF<vqn::ClientConfigItem>& list,
                                    const char16_t* refusal) {
  if (blob.data != nullptr && blob.size != 0) {
    try {
      vqn::ClientInternalItem command(allocator);
      vqn::CodecResult r = command.Decode(blob.data, static_cast<size_t>(blob.size));
      if (r.status == vqn::kCodecDone && command.GetChoice() == vqn::ClientInternalItem::kConfig) {
        return CopyList(*command.Get<0>(), list);
      }
      vqn::BaseItem item(allocator);
      r = item.Decode(blob.data, static_cast<size_t>(blob.size));
      if (r.status == vqn::kCodecDone && item.GetChoice() == vqn::BaseItem::kClientConfig) {
        return CopyList(*item.GetClientConfig(), list);
      }
    } catch (const ZAQErrorException&) {
      // no memory for the decoded atom: the blob is refused like a malformed one
    }
  }
  ZAQLogWarning(u"%s", refusal);
  return 1;
}

}  // namespace ostrel

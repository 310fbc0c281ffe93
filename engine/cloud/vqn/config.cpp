#include "engine/cloud/vqn/config.h"

namespace vqn {

const char* NetworkAddress::GetTypeName() const { return "NetworkAddress"; }
const char* ClientConfigItem::GetTypeName() const { return "ClientConfigItem"; }
const char* ClientInternalItem::GetTypeName() const { return "ClientInternalItem"; }

template class SequenceOF<NetworkAddress>;
template class SequenceOF<ClientConfigItem>;

}  // namespace vqn

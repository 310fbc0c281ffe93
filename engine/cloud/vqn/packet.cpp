#include "engine/cloud/vqn/packet.h"

namespace vqn {

const char* CC_Request::GetTypeName() const { return "CC_Request"; }
const char* CC_Response::GetTypeName() const { return "CC_Response"; }
const char* CC_Notify::GetTypeName() const { return "CC_Notify"; }
const char* CC_Packet::GetTypeName() const { return "CC_Packet"; }

}  // namespace vqn

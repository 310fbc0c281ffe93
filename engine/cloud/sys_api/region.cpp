// Shared-memory regions: "Local\" + name is the folder's <name>.shm, an 8-byte payload size
// and the payload. Every bound check is made without overflow on the full 64-bit size.
#include <cerrno>
#include <cstring>

#include "engine/cloud/sys_api/sys_factory.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/named_objects.h"

namespace ostrel::sys_api {

WindowsShMemRegion::WindowsShMemRegion(const ZAQAllocator* allocator, const std::string& folder)
    : m_allocator(allocator), m_name(allocator), m_folder(folder) {
  // The prefix's first allocation; no memory here is raised.
  if (!m_name.Reserve(16)) throw ZAQErrorException(3);
}

WindowsShMemRegion::~WindowsShMemRegion() { Close(); }

uint32_t WindowsShMemRegion::SetRegionName(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"No region name for shmem");
    return CodeError;
  }
  char16_t* wide = ZAQMultiByteToWideDup(m_allocator, name);
  if (wide == nullptr) {
    ZAQLogError(u"No memory");
    return CodeError;
  }
  uint32_t code = m_name.Set(u"Local\\");
  if (code == 0) code = m_name.Append(wide);
  ZAQFree(m_allocator, wide);
  if (code != 0) {
    ZAQLogError(u"Error in WindowsShMemRegion::Create. Error code:%d", 3);
    return CodeError;
  }
  return CodeOk;
}

std::string WindowsShMemRegion::ObjectName() const {
  // The stored name less its prefix; a character outside ASCII makes the name invalid.
  std::string out;
  std::u16string_view full = m_name.view();
  const size_t prefix = sizeof(zaq::named::kRegionPrefix) - 1;
  for (size_t i = prefix; i < full.size(); ++i) {
    out.push_back(full[i] < 0x80 ? static_cast<char>(full[i]) : '\\');
  }
  return out;
}

uint32_t WindowsShMemRegion::Create(const char* name, uint64_t size) {
  if (m_view != nullptr) {
    ZAQLogInfo(u"Region already mapped");
    return CodeOk;
  }
  if (SetRegionName(name) != CodeOk) return CodeError;
  m_size = size;
  if (zaq::os::CreateSharedObject(m_folder, ObjectName(), size, &m_mapping) != 0) {
    ZAQLogError(u"Error during opening named shared memory region(region:%s,error code:%d)",
                m_name.c_str(), errno);
    return CodeError;
  }
  m_view = m_mapping.base + zaq::named::kRegionHeaderSize;
  return CodeOk;
}

uint32_t WindowsShMemRegion::TryOpenMapping(const char* name, bool writable) {
  if (m_view != nullptr) {
    ZAQLogInfo(u"Region already mapped");
    return CodeOk;
  }
  if (SetRegionName(name) != CodeOk) return CodeError;
  if (zaq::os::OpenSharedObject(m_folder, ObjectName(), &m_mapping, writable) != 0) {
    return CodeError;
  }
  m_size = zaq::ReadLE64(m_mapping.base);
  m_view = m_mapping.base + zaq::named::kRegionHeaderSize;
  return CodeOk;
}

uint32_t WindowsShMemRegion::TryOpen(const char* name) { return TryOpenMapping(name, true); }

uint32_t WindowsShMemRegion::TryOpenForReading(const char* name) {
  return TryOpenMapping(name, false);
}

uint32_t WindowsShMemRegion::Open(const char* name) { return OpenMapping(name, true); }

uint32_t WindowsShMemRegion::OpenForReading(const char* name) { return OpenMapping(name, false); }

uint32_t WindowsShMemRegion::OpenMapping(const char* name, bool writable) {
  const uint32_t code = TryOpenMapping(name, writable);
  if (code != CodeOk) {
    const int error = errno;
    if (m_name.size() <= static_cast<int64_t>(sizeof(zaq::named::kRegionPrefix) - 1)) {
      ZAQLogError(u"Error during opening unnamed memory region(error code:%d)", error);
    } else {
      ZAQLogError(u"Error during opening named shared memory region(region:%s,error code:%d)",
                  m_name.c_str(), error);
    }
  }
  return code;
}

uint32_t WindowsShMemRegion::Remove() {
  if (m_name.size() <= static_cast<int64_t>(sizeof(zaq::named::kRegionPrefix) - 1)) {
    ZAQLogError(u"No region name for shmem");
    return CodeError;
  }
  const std::string file = ObjectName() + zaq::named::kRegionSuffix;
  if (!zaq::os::IsValidObjectName(ObjectName()) ||
      zaq::os::RemoveNamedObject(m_folder, file) != 0) {
    ZAQLogError(u"Error during removing named shared memory region(region:%s,error code:%d)",
                m_name.c_str(), errno);
    return CodeError;
  }
  return CodeOk;
}

uint32_t WindowsShMemRegion::Write(uint64_t offset, const Buffer& buffer) {
  if (m_view == nullptr) {
    ZAQLogError(u"Shared memory region is not opened");
    return CodeError;
  }
  if (offset > m_size || buffer.length > m_size - offset ||
      (buffer.data == nullptr && buffer.length != 0)) {
    ZAQLogError(u"Offset and buffer size exceeds mapped region size(offset:%llx, buffer "
                u"size:%lx,shared memory size:%lx)",
                static_cast<unsigned long long>(offset), static_cast<uint32_t>(buffer.length),
                static_cast<uint32_t>(m_size));
    return CodeError;
  }
  if (zaq::os::WriteSharedObject(m_mapping, offset, buffer.data, buffer.length) != 0) {
    ZAQLogError(u"Error during writing to shared memory region(region:%s,error code:%d)",
                m_name.c_str(), errno);
    return CodeError;
  }
  return CodeOk;
}

uint32_t WindowsShMemRegion::Read(uint64_t offset, ConstBuffer* out) {
  if (m_view == nullptr) {
    ZAQLogError(u"Shared memory region is not opened");
    return CodeError;
  }
  if (out == nullptr || offset > m_size) {
    ZAQLogError(u"Offset exceeds mapped region size(offset:%llx,shared memory size:%lx)",
                static_cast<unsigned long long>(offset), static_cast<uint32_t>(m_size));
    return CodeError;
  }
  *out = ConstBuffer{m_view + offset, m_size - offset};
  return CodeOk;
}

uint32_t WindowsShMemRegion::Copy(uint64_t offset, void* out, uint64_t length) {
  if (m_view == nullptr) {
    ZAQLogError(u"Shared memory region is not opened");
    return CodeError;
  }
  if (offset > m_size || length > m_size - offset || (out == nullptr && length != 0) ||
      zaq::os::ReadSharedObject(m_mapping, offset, out, static_cast<size_t>(length)) != 0) {
    ZAQLogError(u"Error during reading from shared memory region(region:%s,offset:%llx, "
                u"length:%llx,error code:%d)",
                m_name.c_str(), static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length), errno);
    return CodeError;
  }
  return CodeOk;
}

uint32_t WindowsShMemRegion::Close() {
  zaq::os::UnmapSharedObject(&m_mapping);
  m_view = nullptr;
  return CodeOk;
}

}  // namespace ostrel::sys_api

// What the check contexts of one message share: the allocator, the loader context and the
// content interpreter. Each context derives from it virtually, so the message context holds one
// set, which it makes first; a context on its own (a test's object) fills it from its arguments.
#pragma once

#include "zaq/allocator.h"
#include "zaq/loader.h"

class ContentInterpreter;

class CheckServices {
 protected:
  CheckServices() = default;
  CheckServices(LoaderContext* loader_context, const ZAQAllocator* allocator,
                ContentInterpreter* interpreter)
      : m_loader_context(loader_context), m_allocator(allocator), m_interpreter(interpreter) {}
  CheckServices(const CheckServices&) = delete;
  CheckServices& operator=(const CheckServices&) = delete;
  ~CheckServices() = default;

  // Sets the services not set yet: the first context made gives them.
  void ProvideServices(LoaderContext* loader_context, const ZAQAllocator* allocator,
                       ContentInterpreter* interpreter) {
    if (m_loader_context == nullptr) m_loader_context = loader_context;
    if (m_allocator == nullptr) m_allocator = allocator;
    if (m_interpreter == nullptr) m_interpreter = interpreter;
  }

  LoaderContext* m_loader_context = nullptr;
  const ZAQAllocator* m_allocator = nullptr;
  ContentInterpreter* m_interpreter = nullptr;
};

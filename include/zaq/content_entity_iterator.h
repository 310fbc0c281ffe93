// The iterator over a message's content entities that the check context hands to the rules
// (InterpreterAPI::GetCEIterator). Slots fixed: destructor, GetNext, Reset.
#pragma once

class IContentEntity;

class ContentEntityIterator {
 public:
  virtual ~ContentEntityIterator() = default;
  // The next entity, owned by the iterator until its Reset; null at the end.
  virtual IContentEntity* GetNext() = 0;
  // Back to the first entity; frees what earlier GetNext calls handed out.
  virtual void Reset() = 0;
};

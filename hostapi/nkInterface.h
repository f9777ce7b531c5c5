#pragma once

#include <typeindex>
#include <typeinfo>

#include "nkInterfaceObject.h"

// Gives an interface object the identity of its interface type T (not of the
// implementing class), so the host finds every implementation of T under T.
template <class T>
class nkInterface : public nkInterfaceObject {
 public:
  std::type_index interfaceType() const override { return typeid(T); }
  const char* interfaceName() const noexcept override { return typeid(T).name(); }

 protected:
  nkInterface() = default;
  ~nkInterface() = default;
  nkInterface(const nkInterface&) = delete;
  nkInterface& operator=(const nkInterface&) = delete;
};

#pragma once

#include <typeindex>

// Root of every interface object a module adds to the host. Constructing one makes
// it known to the host's registry and destroying it forgets it; between the two the
// host may call its operations. Objects are never destroyed through a pointer to a
// base, so the destructor is not virtual and the table holds no destructor.
class nkInterfaceObject {
 public:
  nkInterfaceObject();
  ~nkInterfaceObject();
  nkInterfaceObject(const nkInterfaceObject&) = delete;
  nkInterfaceObject& operator=(const nkInterfaceObject&) = delete;
  nkInterfaceObject(nkInterfaceObject&&) = delete;
  nkInterfaceObject& operator=(nkInterfaceObject&&) = delete;

  // The interface type by which the host looks the object up.
  virtual std::type_index interfaceType() const = 0;
  // That type's run-time name; the text lives as long as the program.
  virtual const char* interfaceName() const noexcept = 0;

 protected:
  virtual void onInitialize();
};

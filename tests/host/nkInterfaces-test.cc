/*
 * Checks that an object can be looked up by its interface type for as long as it lives, and no
 * longer. Two small abstract interfaces each get one implementation, and what the lookups return
 * is compared with the address of the live object. Registration is tied to construction and
 * destruction and is shared by the whole process, so the tests rely on scopes and reset() to end
 * lifetimes at a chosen moment.
 */
#include <gtest/gtest.h>

#include <memory>
#include <typeindex>

#include "nkInterface.h"
#include "nkInterfaces.h"

namespace {

class nkGreeter : public nkInterface<nkGreeter> {
 public:
  virtual int greet() const = 0;

 protected:
  nkGreeter() = default;
  // Protected, so code that holds only the interface pointer from a lookup cannot delete the
  // object; whoever created it does.
  ~nkGreeter() = default;
};

class nkCounter : public nkInterface<nkCounter> {
 public:
  virtual int next() = 0;

 protected:
  nkCounter() = default;
  ~nkCounter() = default;
};

class nkGreeterImpl final : public nkGreeter {
 public:
  explicit nkGreeterImpl(int answer) : answer(answer) {}
  int greet() const override { return answer; }

 private:
  int answer;
};

class nkCounterImpl final : public nkCounter {
 public:
  int next() override { return ++count; }

 private:
  int count = 0;
};

TEST(nkInterfaces, ConstructedObjectIsFoundUnderItsInterfaceTypeUntilDestroyed) {
  // The expected counts are relative to this value, so objects registered before the test began do
  // not matter.
  const auto before = nkInterfaces::count();
  EXPECT_EQ(nkInterfaces::find<nkGreeter>(), nullptr);
  {
    nkGreeterImpl greeter(7);
    EXPECT_EQ(nkInterfaces::count(), before + 1);
    nkGreeter* found = nkInterfaces::find<nkGreeter>();
    // Fatal on a mismatch, because found is dereferenced next.
    ASSERT_EQ(found, &greeter);
    EXPECT_EQ(found->greet(), 7);
    EXPECT_EQ(nkInterfaces::find(typeid(nkGreeter)), static_cast<nkInterfaceObject*>(&greeter));
    // The implementation class is not an interface type of its own.
    EXPECT_EQ(nkInterfaces::find(typeid(nkGreeterImpl)), nullptr);
  }
  EXPECT_EQ(nkInterfaces::count(), before);
  EXPECT_EQ(nkInterfaces::find<nkGreeter>(), nullptr);
}

TEST(nkInterfaces, ObjectsOfDifferentInterfacesAreFoundApartAndForgottenOneByOne) {
  auto greeter = std::make_unique<nkGreeterImpl>(1);
  auto counter = std::make_unique<nkCounterImpl>();
  EXPECT_EQ(nkInterfaces::find<nkGreeter>(), greeter.get());
  EXPECT_EQ(nkInterfaces::find<nkCounter>(), counter.get());
  EXPECT_EQ(nkInterfaces::find<nkCounter>()->next(), 1);
  greeter.reset();
  EXPECT_EQ(nkInterfaces::find<nkGreeter>(), nullptr);
  EXPECT_EQ(nkInterfaces::find<nkCounter>(), counter.get());
}

TEST(nkInterfaces, EarliestObjectOfAnInterfaceIsFoundFirst) {
  nkGreeterImpl first(1);
  {
    nkGreeterImpl second(2);
    EXPECT_EQ(nkInterfaces::find<nkGreeter>(), &first);
  }
  // Registered after second has gone: the answer 1 shows that removing a later object leaves first
  // in front.
  auto third = std::make_unique<nkGreeterImpl>(3);
  EXPECT_EQ(nkInterfaces::find<nkGreeter>()->greet(), 1);
}

TEST(nkInterfaces, IdentityNamesTheInterfaceType) {
  nkCounterImpl counter;
  // Seen through the common base, the object still names nkCounter and not its concrete class
  // nkCounterImpl.
  const nkInterfaceObject& object = counter;
  EXPECT_EQ(object.interfaceType(), std::type_index(typeid(nkCounter)));
  EXPECT_STREQ(object.interfaceName(), typeid(nkCounter).name());
}

}  // namespace

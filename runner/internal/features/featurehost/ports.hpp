// Ports: the objects a feature's handlers are built on (its view of the
// runner's services), handed to the feature host by the service wiring or
// by the runner's server and read by the feature's maker. The host holds
// them without naming their types, so it never names a feature: a port is
// found by its name, and its type is checked whenever it is read.
//
// A feature declares the key of each port it defines in its header, next
// to the port's type:
//
//   class Clock { ... };
//   inline constexpr featurehost::PortKey<Clock> kClockPort{"Clock"};
//
// The wiring (or a test) hands a port over under its key, and the feature's
// maker reads it back with the same key:
//
//   featurehost::PortSet ports;
//   ports.Set(kClockPort, std::make_shared<SystemClock>());
//   std::shared_ptr<Clock> clock = ports.Get(kClockPort);  // null when none was given
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qvl::featurehost {

// The key of a port of type `T`: its name, unique among the runner's ports.
// Declared once, by the feature that defines `T`.
template <class T>
struct PortKey {
  std::string_view Name;
};

// A port's name and type with the type out of the signature: how a
// feature's registration lists the ports it reads.
class PortId {
 public:
  // The port of `key`.
  template <class T>
  PortId(PortKey<T> key) : name_(key.Name), type_(&typeid(T)) {}  // NOLINT(google-explicit-constructor)

  // The port's name.
  [[nodiscard]] const std::string& Name() const { return name_; }
  // The port's type.
  [[nodiscard]] const std::type_info& Type() const { return *type_; }

 private:
  std::string name_;
  const std::type_info* type_;
};

// One port held without its static type: the shared object and the type it
// was handed over as. Empty when it holds no port.
class AnyPort {
 public:
  AnyPort() = default;

  // `port` as a port of `key`'s type; empty when `port` is null. The key
  // fixes the type, so a derived object is held as the port it implements.
  template <class T>
  [[nodiscard]] static AnyPort Of(PortKey<T> /*key*/, std::type_identity_t<std::shared_ptr<T>> port) {
    AnyPort p;
    if (port) {
      p.ptr_ = std::move(port);
      p.type_ = &typeid(T);
    }
    return p;
  }

  // The port as a `T`; null when empty or held as another type.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> As() const {
    if (!Holds(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(ptr_);
  }

  // Whether a port of exactly `type` is held.
  [[nodiscard]] bool Holds(const std::type_info& type) const { return type_ != nullptr && *type_ == type; }

  // Whether a port is held.
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  std::shared_ptr<void> ptr_;
  const std::type_info* type_ = nullptr;
};

// The ports handed to the features, at most one per name.
class PortSet {
 public:
  // Holds `port` under `key`, replacing what was held; a null port removes it.
  template <class T>
  void Set(PortKey<T> key, std::type_identity_t<std::shared_ptr<T>> port) {
    Put(key.Name, AnyPort::Of(key, std::move(port)));
  }

  // The port held under `key`; null when none is, or one of another type.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> Get(PortKey<T> key) const {
    return Find(key.Name).template As<T>();
  }

  // Holds `port` under `name`, replacing what was held; an empty port
  // removes it.
  void Put(std::string_view name, AnyPort port) {
    if (!port) {
      if (auto it = held_.find(name); it != held_.end()) held_.erase(it);
      return;
    }
    held_.insert_or_assign(std::string(name), std::move(port));
  }

  // The port held under `name`; empty when none is.
  [[nodiscard]] AnyPort Find(std::string_view name) const {
    auto it = held_.find(name);
    return it == held_.end() ? AnyPort() : it->second;
  }

  // Whether a port is held under `name`.
  [[nodiscard]] bool Has(std::string_view name) const { return held_.contains(name); }

 private:
  std::map<std::string, AnyPort, std::less<>> held_;
};

}  // namespace qvl::featurehost

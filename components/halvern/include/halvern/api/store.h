// A connection's prepared statements and portals.
//
// Two maps, ordered by name byte by byte, each behind its own read-write
// lock that an operation holds for its own duration only; no operation holds
// both. A statement and a portal may share a name. Missing names are never
// an error: lookups return null and removals do nothing. Entries are shared
// handles, so a statement replaced or removed stays alive for the portals
// bound to it, and a portal replaced stays alive for an Execute still
// running it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "halvern/api/portal.h"
#include "halvern/api/stmt.h"

namespace halvern::api::store {

template <typename S>
class PortalStore {
 public:
  using Statement = stmt::StoredStatement<S>;
  using PortalT = portal::Portal<S>;

  virtual ~PortalStore() = default;
  virtual std::shared_ptr<const Statement> get_statement(std::string_view name) const = 0;
  virtual std::shared_ptr<const PortalT> get_portal(std::string_view name) const = 0;
  // Replaces any entry of the same name.
  virtual void store_statement(std::shared_ptr<const Statement> statement) = 0;
  virtual void store_portal(std::shared_ptr<const PortalT> portal) = 0;
  virtual void remove_statement(std::string_view name) = 0;
  virtual void rm_portal(std::string_view name) = 0;
  // A portal for a Bind of that name to fill (Portal::assign_bind) and
  // store; never one that anything else holds.
  virtual std::shared_ptr<PortalT> portal_to_fill(std::string_view) {
    return std::make_shared<PortalT>();
  }
};

template <typename S>
class MemPortalStore final : public PortalStore<S> {
 public:
  using typename PortalStore<S>::Statement;
  using typename PortalStore<S>::PortalT;

  MemPortalStore() = default;
  MemPortalStore(const MemPortalStore&) = delete;
  MemPortalStore& operator=(const MemPortalStore&) = delete;

  std::shared_ptr<const Statement> get_statement(std::string_view name) const override {
    return find(statements_, statements_mutex_, name);
  }
  std::shared_ptr<const PortalT> get_portal(std::string_view name) const override {
    return find(portals_, portals_mutex_, name);
  }
  void store_statement(std::shared_ptr<const Statement> statement) override {
    put(statements_, statements_mutex_, std::move(statement));
  }
  void store_portal(std::shared_ptr<const PortalT> portal) override {
    put(portals_, portals_mutex_, std::move(portal));
  }
  void remove_statement(std::string_view name) override {
    erase(statements_, statements_mutex_, name);
  }
  void rm_portal(std::string_view name) override {
    erase(portals_, portals_mutex_, name);
    if (name != DEFAULT_NAME) return;
    // What the removed portal bound goes with it, even while its storage
    // waits for the next Bind: the statement, and the values, which share
    // the read buffer's storage and would make the next read allocate.
    std::lock_guard lock(spare_mutex_);
    if (!spare_ || spare_.use_count() != 1) return;
    spare_->statement.reset();
    spare_->parameters.clear();
    if (spare_->state && spare_->state.use_count() == 1) spare_->state->result.reset();
  }
  // The unnamed portal is bound and removed again for every group of
  // messages: the one its last Bind filled is filled again once nothing
  // holds it (the group's Sync removed it and no Execute still runs it).
  std::shared_ptr<PortalT> portal_to_fill(std::string_view name) override {
    if (name != DEFAULT_NAME) return std::make_shared<PortalT>();
    std::lock_guard lock(spare_mutex_);
    if (!spare_ || spare_.use_count() != 1) spare_ = std::make_shared<PortalT>();
    return spare_;
  }

 private:
  // std::less<> over std::string compares bytes as unsigned chars.
  template <typename V>
  using Map = std::map<std::string, std::shared_ptr<const V>, std::less<>>;

  template <typename V>
  static std::shared_ptr<const V> find(const Map<V>& map, std::shared_mutex& mutex,
                                       std::string_view name) {
    std::shared_lock lock(mutex);
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
  }

  template <typename V>
  static void put(Map<V>& map, std::shared_mutex& mutex, std::shared_ptr<const V> value) {
    if (!value) return;
    std::shared_ptr<const V> replaced;  // released after the lock
    std::unique_lock lock(mutex);
    auto [it, inserted] = map.try_emplace(value->name, value);
    if (!inserted) replaced = std::exchange(it->second, std::move(value));
  }

  // The unnamed entry is removed and stored again for every group of
  // messages: its slot stays, empty, so that storing it again allocates no
  // node. An empty slot reads as a missing entry.
  template <typename V>
  static void erase(Map<V>& map, std::shared_mutex& mutex, std::string_view name) {
    std::shared_ptr<const V> removed;  // released after the lock
    std::unique_lock lock(mutex);
    auto it = map.find(name);
    if (it == map.end()) return;
    removed = std::move(it->second);
    if (name != DEFAULT_NAME) map.erase(it);
  }

  mutable std::shared_mutex statements_mutex_;
  Map<Statement> statements_;
  mutable std::shared_mutex portals_mutex_;
  Map<PortalT> portals_;
  // The unnamed portal last handed out by portal_to_fill.
  std::mutex spare_mutex_;
  std::shared_ptr<PortalT> spare_;
};

}  // namespace halvern::api::store

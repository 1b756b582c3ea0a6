// The store operations the guide pass needs.
#pragma once

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace epg {

// What storing one value under several keys did.
struct KeysStored {
  std::vector<bool> stored;    // per key, in order: whether it holds the value now
  std::exception_ptr failure;  // the failure of the first key that was not stored; null if none
};

// What renewing the expiry of several keys did.
struct KeysRenewed {
  std::vector<bool> renewed;   // per key, in order: EXPIRE answered 1 (the key exists)
  std::exception_ptr failure;  // the first failure, in key order; null if none
};

class Store {
 public:
  virtual ~Store() = default;
  // Sets key to value, with an expiry in seconds when ex_seconds is given (Redis SET ... EX).
  // Throws (an epg::Error, or HostAbort) when the value could not be stored.
  virtual void set(std::string_view key, std::string_view value,
                   std::optional<long long> ex_seconds) = 0;

  // Sets every key to value as set() would, key by key in order. This default stops at the
  // first failure; a store that sends the keys together (one round trip to Redis) may store
  // later keys after an earlier one failed, and says so in the result. Failures are returned,
  // only HostAbort is thrown.
  virtual KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                              std::optional<long long> ex_seconds);

  // Pipelined writes: send_each sends what set_each would and may return before the replies
  // come; next_stored hands out the outcomes of those writes, oldest first. With wait unset it
  // never blocks and returns nothing while the oldest write's replies have not all arrived; with
  // wait set it waits for them. It returns nothing when no write is outstanding. Only HostAbort
  // is thrown by either. This default has nothing in flight: send_each stores at once, as
  // set_each does, and keeps the outcome for next_stored.
  virtual void send_each(const std::vector<std::string>& keys, std::string_view value,
                         std::optional<long long> ex_seconds);
  virtual std::optional<KeysStored> next_stored(bool wait);
  // Gives up the writes whose outcome has not been handed out (after HostAbort): what they did
  // stays unknown, and a store that keeps a connection must not leave their replies for a later
  // command to read.
  virtual void discard_unread() noexcept;

  // Sets the expiry of every key to seconds from now (Redis EXPIRE), the keys sent together as
  // the writes are. A key that does not exist is not renewed and is no failure; a key whose
  // command failed is not renewed either and does not stop the later keys. Failures are
  // returned, only HostAbort is thrown. This default has no way to renew: it renews no key and
  // fails the first with a StoreError saying so.
  virtual KeysRenewed expire_each(const std::vector<std::string>& keys, long long seconds);

 private:
  std::deque<KeysStored> outcomes_;
};

}  // namespace epg

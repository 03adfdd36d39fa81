// QueryExchangeEnvironment: one environment's entry as read from the member ring through a billboard.
// Belongs to one thread; Load fills it again from the newest "ENVR" record of its number.
#pragma once

#include <optional>
#include <string>

#include "platform/types.h"

namespace lw::exchange {

class QueryExchangeBillboard;

class QueryExchangeEnvironment {
 public:
  QueryExchangeEnvironment(QueryExchangeBillboard* billboard, i32 number) : billboard_(billboard), number_(number) {}
  virtual ~QueryExchangeEnvironment() = default;

  // An environment without an entry leaves the object as it was; fields the entry lacks keep their
  // earlier values.
  void Load();
  // 1 when all four 32-bit words of the id are non-zero.
  i32 HasId() const;

  const u8* id() const { return id_; }
  const std::optional<std::string>& text300() const { return text300_; }
  i32 field121() const { return field121_; }
  const std::optional<std::string>& connection_text() const { return connection_; }
  // A '\' of the record's texts reads as '/'.
  const std::optional<std::string>& data_folder() const { return folder_; }
  i32 env_number() const { return number_; }
  i32 field102() const { return field102_; }
  QueryExchangeBillboard* billboard() const { return billboard_; }

 private:
  u8 id_[16] = {};
  std::optional<std::string> text300_;
  i32 field121_ = 0;
  std::optional<std::string> connection_;
  std::optional<std::string> folder_;
  QueryExchangeBillboard* billboard_;
  i32 number_;
  i32 field102_ = 0;
};

}  // namespace lw::exchange

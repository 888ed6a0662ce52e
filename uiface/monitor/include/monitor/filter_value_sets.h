// The operation sets of plain row values: texts, unsigned 64-bit counters and log levels.
#pragma once

#include <monitor/filter_operations.h>

#include <cstdint>
#include <string>

namespace MON {

// Texts. The etalon is any text, also the empty one.
class stropers_Operations final : public t_OperationsSetOf<std::string, std::string> {
public:
  // An apply gets the row's value first and the rule's etalon second. The validator owns the
  // operation and outlives the set that created it, so an operation must not keep a reference to
  // its set.
  struct icontain_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  struct not_icontain_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  struct contain_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  struct not_contain_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  struct iequal_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  struct not_iequal_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  struct equal_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  // For a field of a sub-record, t_ChildValidator answers false before this is reached when the
  // row lacks that record. A negative rule therefore doesn't select such rows either.
  struct not_equal_Operation final : Operation {
    bool apply(const std::string& value, const std::string& etalon) const override;
  };
  using icontain_OperationInfo = t_OperationInfoFor<icontain_Operation>;
  using not_icontain_OperationInfo = t_OperationInfoFor<not_icontain_Operation>;
  using contain_OperationInfo = t_OperationInfoFor<contain_Operation>;
  using not_contain_OperationInfo = t_OperationInfoFor<not_contain_Operation>;
  using iequal_OperationInfo = t_OperationInfoFor<iequal_Operation>;
  using not_iequal_OperationInfo = t_OperationInfoFor<not_iequal_Operation>;
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;

  // Parsing one rule runs this twice, once in createValidator and once in setEtalon, while
  // matching rows builds no set. Keywords must differ within the set, as createValidator takes the
  // first exact match.
  stropers_Operations();
  // Writes straight into the validator's etalon. On false the parser reports BadEtalon and drops
  // the validator, so a half-written etalon is never matched against a row.
  bool readEtalon(const std::string& text, std::string& etalon) const;

  // These members die with the local set in describeOperations, which returns the moved-out
  // OperationsSet part. Nothing in that part may point at them.
  icontain_OperationInfo icontain;
  not_icontain_OperationInfo not_icontain;
  contain_OperationInfo contain;
  not_contain_OperationInfo not_contain;
  iequal_OperationInfo iequal;
  not_iequal_OperationInfo not_iequal;
  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;
};

// Unsigned 64-bit counters. The etalon is a decimal number, or else a hexadecimal one, below 2^63.
class u64opers_Operations final : public t_OperationsSetOf<uint64_t, uint64_t> {
public:
  struct equal_Operation final : Operation {
    bool apply(const uint64_t& value, const uint64_t& etalon) const override;
  };
  // ValidatorChain::matches skips a comparison once the running result settles it, so an operation
  // may not run for every row and must not rely on side effects.
  struct not_equal_Operation final : Operation {
    bool apply(const uint64_t& value, const uint64_t& etalon) const override;
  };
  // Both sides are unsigned: a counter of 2^63 ranks above every etalon that can be read, where a
  // signed comparison would take it as negative and rank it below them all.
  struct gt_Operation final : Operation {
    bool apply(const uint64_t& value, const uint64_t& etalon) const override;
  };
  struct lt_Operation final : Operation {
    bool apply(const uint64_t& value, const uint64_t& etalon) const override;
  };
  struct gteq_Operation final : Operation {
    bool apply(const uint64_t& value, const uint64_t& etalon) const override;
  };
  struct lteq_Operation final : Operation {
    bool apply(const uint64_t& value, const uint64_t& etalon) const override;
  };
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;
  using gt_OperationInfo = t_OperationInfoFor<gt_Operation>;
  using lt_OperationInfo = t_OperationInfoFor<lt_Operation>;
  using gteq_OperationInfo = t_OperationInfoFor<gteq_Operation>;
  using lteq_OperationInfo = t_OperationInfoFor<lteq_Operation>;

  // The title has to differ from those of the other sets, because the rule help prints only the
  // first set it meets under a given title.
  u64opers_Operations();
  // The decimal reading comes first, so "10" gives ten and not sixteen.
  bool readEtalon(const std::string& text, uint64_t& etalon) const;

  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;
  gt_OperationInfo gt;
  lt_OperationInfo lt;
  gteq_OperationInfo gteq;
  lteq_OperationInfo lteq;
};

// A log level as a row holds it: the level number.
using log_level_number = int32_t;
// The named log levels, the etalon of log-level rules.
enum _log_level : int32_t {
  // Zero is also what a validator's etalon holds before setEtalon, so an unset log-level rule
  // compares with this level.
  LOG_LEVEL_DISABLED = 0,
  LOG_LEVEL_EVENTS = 1,
  LOG_LEVEL_DETAILS = 2,
  LOG_LEVEL_VERBOSE = 3,
};

// Log levels, compared as signed numbers. The etalon is a named level (DISABLED, EVENTS, DETAILS, VERBOSE in any
// case, or a text beginning with the level's display text).
class llopers_Operations final : public t_OperationsSetOf<log_level_number, _log_level> {
public:
  // The row's side is a plain number, not the enum, so a level without a name can still be
  // compared. The etalon converts to its int32_t value without a cast.
  struct equal_Operation final : Operation {
    bool apply(const log_level_number& value, const _log_level& etalon) const override;
  };
  struct not_equal_Operation final : Operation {
    bool apply(const log_level_number& value, const _log_level& etalon) const override;
  };
  struct gt_Operation final : Operation {
    bool apply(const log_level_number& value, const _log_level& etalon) const override;
  };
  // With signed numbers a row holding -1 ranks below LOG_LEVEL_DISABLED (-1 < 0), and one holding
  // 7 ranks above LOG_LEVEL_VERBOSE (7 > 3).
  struct lt_Operation final : Operation {
    bool apply(const log_level_number& value, const _log_level& etalon) const override;
  };
  struct gteq_Operation final : Operation {
    bool apply(const log_level_number& value, const _log_level& etalon) const override;
  };
  struct lteq_Operation final : Operation {
    bool apply(const log_level_number& value, const _log_level& etalon) const override;
  };
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;
  using gt_OperationInfo = t_OperationInfoFor<gt_Operation>;
  using lt_OperationInfo = t_OperationInfoFor<lt_Operation>;
  using gteq_OperationInfo = t_OperationInfoFor<gteq_Operation>;
  using lteq_OperationInfo = t_OperationInfoFor<lteq_Operation>;

  llopers_Operations();
  // The parser passes exactly one word as the etalon, so a display text containing a space must
  // arrive as a single word; otherwise its second part is taken for a connector.
  bool readEtalon(const std::string& text, _log_level& etalon) const;

  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;
  gt_OperationInfo gt;
  lt_OperationInfo lt;
  gteq_OperationInfo gteq;
  lteq_OperationInfo lteq;
};

}  // namespace MON

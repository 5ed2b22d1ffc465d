// The two executor interfaces of coded and placed blocks.
//
// A `Lane` runs blocks whose body is code in one language ("javascript",
// "shell"); a `ClassExecutor` carries out the effects of blocks placed on
// one lane of the lane table, under that lane's id. Both take a context, a
// block definition and the inputs keyed by input port name, and return the
// outputs keyed by output port name, or an error:
//
//   class Echo : public qvl::port::Lane {
//    public:
//     std::string Language() const override { return "echo"; }
//     qvl::Result<qvl::port::Values> Run(const qvl::Context&, const qvl::model::BlockDef&,
//                                        const qvl::port::Values& in) override { return in; }
//   };
//
// The routers of core/lane pick an executor for a block and check its
// inputs and outputs against the block's ports around the call.
#pragma once

#include <string>

#include "core/model/model.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::port {

// Input or output values keyed by port name.
using Values = model::Values;

// Runs coded blocks of one language. Implementations are safe to call from
// many threads at once.
class Lane {
 public:
  virtual ~Lane();
  // The language tag compared with a block's `language`.
  [[nodiscard]] virtual std::string Language() const = 0;
  // Runs `def` on `inputs`; the outputs or an error.
  [[nodiscard]] virtual Result<Values> Run(const Context& ctx, const model::BlockDef& def, const Values& inputs) = 0;
};

// Carries out blocks placed on one lane of the lane table. Implementations
// are safe to call from many threads at once.
class ClassExecutor {
 public:
  virtual ~ClassExecutor();
  // The id of the offer this executor serves.
  [[nodiscard]] virtual std::string Lane() const = 0;
  // Runs `def` on `inputs`; the outputs or an error.
  [[nodiscard]] virtual Result<Values> Run(const Context& ctx, const model::BlockDef& def, const Values& inputs) = 0;
};

}  // namespace qvl::port

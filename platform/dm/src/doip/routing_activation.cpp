#include "doip/routing_activation.hpp"

#include "doip_codec.hpp"

namespace tdia::dm::doip {

ActivationDecision DecideActivation(const ActivationFacts& facts) {
    if (facts.type != kActivationDefault && facts.type != kActivationWwhObd) {
        return {ActivationStep::kRespond, activation::kUnsupportedType};
    }
    if (!facts.testerKnown) {
        return {ActivationStep::kRespond, activation::kUnknownSource};
    }
    if (facts.activated) {
        return {ActivationStep::kRespond, facts.source == facts.activeSource
                                              ? activation::kSuccess
                                              : activation::kDifferentSource};
    }
    if (facts.activating) {
        return {ActivationStep::kIgnore, 0};
    }
    if (facts.sourceElsewhere) {
        return {ActivationStep::kCheckOther, 0};
    }
    if (facts.socketsTaken) {
        return {ActivationStep::kCheckAll, 0};
    }
    return {ActivationStep::kActivate, activation::kSuccess};
}

}  // namespace tdia::dm::doip

// Every instantiation of the field wrapper that the system uses compiles.
#include "access/proxy_field_wrapper.hpp"
#include "zul/services/chassis/Chassis.h"
#include "zul/services/clampcontrol/ClampControl.h"

namespace {
using Chassis = zul::services::chassis::proxy::ChassisProxy;
}  // namespace

template class tavri::tools::ProxyFieldWrapper<
    Chassis, ara::com::internal::proxy::Field<zul::services::chassis::Chassis::velocityInfo>,
    &Chassis::velocityInfo, std::vector<zul::services::chassis::datatypes::DT_velocityInfo_struct>>;

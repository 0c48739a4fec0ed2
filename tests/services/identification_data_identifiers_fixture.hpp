// The tests of the identification data identifiers backed by the key-value store: the six
// services offered on the in-process runtime over a private store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/runtime/component_singleton.h"
#include "service_test_support.hpp"
#include "services/identification_data_identifiers.hpp"

namespace tdia::test::stored_identifiers {

namespace diag = zul::services::diag;

using Swcl = diag::d_01a6::DataIdentifier_SWCLIdentification;
using Vendor = diag::d_01a7::DataIdentifier_SoftwareVendor;
using SystemName = diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType;
using WorkshopName = diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName;
using TechSpec = diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;
using SystemId = diag::d_f1b6::DataIdentifier_SystemIdentification;

// The six services offered on the in-process runtime over a private store.
class StoredIdentifiersTest : public ::testing::Test {
  protected:
    // The services are offered here, after every member below is built; members are built in
    // declaration order, so the runtime, the store and the reader exist before any service is made
    // or offered.
    StoredIdentifiersTest() {
        m_swcl.OfferService();
        m_vendor.OfferService();
        m_systemName.OfferService();
        m_workshopName.OfferService();
        m_techSpec.OfferService();
        m_systemId.OfferService();
    }

    // Writes the bytes as a binary value under the key into the store the tests share with the
    // services' reader. Tests call it before a Read, or between Reads to change what the next Read
    // finds.
    void Store(const std::string& key, const std::vector<std::uint8_t>& bytes) {
        m_store.SetValue(key, ara::per::KvsType::Binary(bytes));
    }

    // Declared first, so it is built before every member below and destroyed after all of them.
    tdia::test::StoreDirectory m_directory;
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    // The storage is opened under the name "Sarvik_Kvs"; Store writes into it.
    ara::per::KeyValueStorage m_store{"Sarvik_Kvs"};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl m_reader;
    // All six services hold the same reader. It is declared above them, so it is built before them
    // and destroyed after them.
    diag::d_01a6::DataIdentifier_SWCLIdentification_impl m_swcl{m_reader};
    diag::d_01a7::DataIdentifier_SoftwareVendor_impl m_vendor{m_reader};
    diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType_impl m_systemName{m_reader};
    diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName_impl m_workshopName{m_reader};
    diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion_impl m_techSpec{m_reader};
    diag::d_f1b6::DataIdentifier_SystemIdentification_impl m_systemId{m_reader};
};

}  // namespace tdia::test::stored_identifiers

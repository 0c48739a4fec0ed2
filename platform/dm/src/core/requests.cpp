// The operations of a conversation that call the application's data identifiers, routines and
// extended data record elements.
#include "core/app_calls.hpp"
#include "core/conversation.hpp"
#include "core/ecu.hpp"
#include "uds_codec.hpp"

namespace tdia::dm {

void Conversation::ReadData(const std::vector<std::uint16_t>& dids,
                            DoneWith<std::vector<DataValue>> done) {
    std::vector<HandlerCall> calls;
    std::vector<std::uint16_t> known;
    for (const auto did : dids) {
        const auto found = m_config.dataIdentifiers.find(did);
        if (found == m_config.dataIdentifiers.end()) {
            continue;
        }
        if (const auto code = AccessCode(found->second.access)) {
            return done({}, code);
        }
        known.push_back(did);
        calls.emplace_back(&found->second.read, HandlerRequest());
    }
    if (calls.empty()) {
        return done({}, uds::nrc::kRequestOutOfRange);
    }
    m_cancel = [this, known] {
        for (const auto did : known) {
            const auto& item = m_config.dataIdentifiers.at(did);
            Tell(m_ecu.App(), item.read.service, item.read.instance, item.cancel, HandlerRequest());
        }
    };
    Gather(m_ecu.App(), std::move(calls),
           Guarded([known, done](Conversation&, std::vector<Bytes> results, std::uint8_t failure) {
               if (failure != 0) {
                   return done({}, failure);
               }
               std::vector<DataValue> values;
               for (std::size_t i = 0; i < known.size(); ++i) {
                   values.push_back({known[i], std::move(results[i])});
               }
               done(std::move(values), 0);
           }));
}

void Conversation::ControlRoutine(std::uint16_t rid, std::uint8_t step, DoneWith<Bytes> done) {
    const auto found = m_config.routines.find(rid);
    if (found == m_config.routines.end()) {
        return done({}, uds::nrc::kRequestOutOfRange);
    }
    if (const auto code = AccessCode(found->second.access)) {
        return done({}, code);
    }
    const auto method = found->second.methods.find(step);
    if (method == found->second.methods.end()) {
        return done({}, uds::nrc::kSubFunctionNotSupported);
    }
    const auto& item = found->second;
    m_cancel = [this, &item] {
        Tell(m_ecu.App(), item.service, item.instance, item.cancel, HandlerRequest());
    };
    Gather(m_ecu.App(), {{&method->second, HandlerRequest()}},
           Guarded([done](Conversation&, std::vector<Bytes> results, std::uint8_t failure) {
               if (failure != 0) {
                   return done({}, failure);
               }
               done(std::move(results[0]), 0);
           }));
}

void Conversation::ReadExtendedData(std::uint32_t dtc, std::uint8_t record,
                                    DoneWith<std::vector<ExtendedRecord>> done) {
    // The record number that asks for every record.
    constexpr std::uint8_t kAllRecords = 0xFF;
    if (!m_ecu.Faults().Has(dtc)) {
        return done({}, uds::nrc::kRequestOutOfRange);
    }
    std::vector<std::pair<std::uint8_t, std::size_t>> records;  // number, elements
    std::vector<HandlerCall> calls;
    for (const auto& [number, elements] : m_config.extendedDataRecords) {
        if (record == kAllRecords || record == number) {
            records.emplace_back(number, elements.size());
            for (const auto& element : elements) {
                calls.emplace_back(&element, HandlerRequest());
            }
        }
    }
    if (records.empty()) {
        return done({}, uds::nrc::kRequestOutOfRange);
    }
    Gather(
        m_ecu.App(), std::move(calls),
        Guarded([records, done](Conversation&, std::vector<Bytes> results, std::uint8_t failure) {
            if (failure != 0) {
                return done({}, failure);
            }
            std::vector<ExtendedRecord> out;
            std::size_t next = 0;
            for (const auto& [number, count] : records) {
                ExtendedRecord each{number, {}};
                for (std::size_t i = 0; i < count; ++i, ++next) {
                    each.data.insert(each.data.end(), results[next].begin(), results[next].end());
                }
                out.push_back(std::move(each));
            }
            done(std::move(out), 0);
        }));
}

}  // namespace tdia::dm

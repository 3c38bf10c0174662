// The human form of the access trace: each record's line followed by what
// the access means (the register it selects or reaches, the handshake and
// Super I/O state it changes), with runs of TSC reads folded into one wait
// line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SuperIoProtocol.h"
#include "Trace.h"

namespace hwmsim {

// The end of the run of consecutive TSC reads that starts at record `begin`
// (`begin` itself when that record is no TSC read): the annotator folds such
// a run into one wait line, the timeline shows a long one by its ends.
std::size_t tsc_run_end(const std::vector<Access> &accesses, std::size_t begin);

class TraceAnnotator {
 public:
  // The annotated lines of one step's trace. The annotator follows the
  // devices' index and mode state from step to step, so the steps of one
  // platform go through one annotator in order.
  std::vector<std::string> annotate(const Trace &trace);
  // What one record means, without its line and with no folding: "TSC read"
  // for each TSC read. The records of a platform go through one annotator
  // in order, as for annotate().
  std::string record_meaning(const Trace &trace, const Access &access);

 private:
  std::string meaning(const Trace &trace, const Access &access);
  std::string port_in(uint16_t port, uint8_t value);
  std::string port_out(uint16_t port, uint8_t value);
  std::string sio_index_write(uint8_t value);
  std::string sio_data_write(uint8_t value);
  std::string sio_register_name(uint8_t reg) const;
  std::string cpuid(const Access &access, const AccessDetail &detail);
  std::string wait(uint64_t first, uint64_t last) const;

  uint8_t monitor_index_ = 0;
  uint8_t handshake_index_ = 0;
  SioProtocol sio_;
  uint8_t sio_ldn_ = 0;
  uint64_t tsc_hz_ = 0;
};

}  // namespace hwmsim

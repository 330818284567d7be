// Outcomes in plain words: what a platform code or a reject detail means to the person at
// the terminal (with the code in hex beside it under --verbose), and the exit code each
// outcome gives.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "platform/winbio_types.h"
#include "tools/fpctl/cli.h"

namespace fpctl {

// "no match", "the template database is locked by another program"; the code's symbolic
// name or hex for codes without words.
std::string Words(HRESULT hr);
// Words(hr), and under --verbose " (WINBIO_E_NO_MATCH 0x80098005)".
std::string Explain(HRESULT hr);
// "poor quality", "not a live finger", "too few usable features"; "reject detail N" otherwise.
std::string RejectWords(WINBIO_REJECT_DETAIL detail);
// RejectWords(detail), and under --verbose " (reject detail 0x00000007)".
std::string ExplainReject(WINBIO_REJECT_DETAIL detail);
// " (CODE 0xXXXXXXXX)" under --verbose, nothing otherwise.
std::string VerboseCode(HRESULT hr);
std::string Hex(std::uint32_t value);

// The exit code of an outcome (see kExitCodeHelp).
ExitCode ExitCodeOf(HRESULT hr);
// Whether an outcome is an answer (printed on standard output) rather than an error
// (standard error): success, no match, not enrolled, enrolled already.
bool IsAnswer(ExitCode code);

}  // namespace fpctl

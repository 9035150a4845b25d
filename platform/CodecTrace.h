// The codec engine's trace module, as the board's codec library offers it
// to the modules written in C: named trace masks, each with eight classes
// (0..7) switched on by a configuration text, printing through the one
// print function the program binds. Nothing prints until the program has
// bound a print function and called GT_init.
//
// A configuration is "name=digits" items joined by ';': the digits are the
// classes switched on for the mask of that name, "*" names every mask; a
// named item wins over "*", a later item over an earlier one of the same
// name. Characters other than 0..7 among the digits are skipped. A mask is
// only its name: its classes are read from the configuration in force.
//
// One lock guards the bindings and the configuration; the print function
// runs with it released.
#pragma once

#include <cstddef>
#include <string>

namespace codectrace {

using PrintFunction = int (*)(const char* szFormat, ...);
using AllocateFunction = void* (*)(size_t uSize);
using FreeFunction = void (*)(void* p);

struct SMask {
  std::string sName;
};

// The program's bindings; a null print function prints nothing.
void SetPrintFunction(PrintFunction pfnPrint);
void SetAllocationHooks(AllocateFunction pfnAllocate, FreeFunction pfnFree);
// The hooks bound (the C modules allocate their trace buffers through them).
AllocateFunction GetAllocateFunction();
FreeFunction GetFreeFunction();

void CreateMask(SMask& mask, const char* szName);
// Replaces the configuration in force.
void SetConfiguration(const char* szConfiguration);
// Whether the mask's class (0..7) is on; false before GT_init.
bool IsClassOn(const SMask& mask, int iClass);
// Prints the text through the print function when the mask's class is on.
void Print(const SMask& mask, int iClass, const char* szText);

// Starts the module (GT_init).
void Start();
// Back to no bindings and no configuration, not started (tests).
void Reset();

}  // namespace codectrace

// Starts the trace module once its bindings are made.
void GT_init();

// The sections of the qox demo client. Each service adds the declaration of its section here and
// defines it in a demo_<service>.cpp of its own; the demo's main calls them in turn on a thread on
// which the framework is started.
#pragma once

// A traced operation raises an exception; its whole chain, with the call-stack trace, is shown on
// the standard error stream in the console form.
void DemoFoundation();

// A small graph with a cycle is built through gc::SmartPtr, dropped, and freed by the collector thread.
void DemoGarbageCollector();

// A small database is created in a temporary directory, filled through bound statements and read
// back by column name; a deliberate mistake shows a recorded SQLite error.
void DemoSqlite();

// A small pipeline of kernels runs on the first CPU device through an out-of-order queue and its
// result is checked; a kernel with a syntax error shows its build log in the recorded exception.
void DemoOpenCL();

// An exception is shown in Vorbind64's error dialog when a display is present, and on the standard
// error stream when not.
void DemoErrorDialog();

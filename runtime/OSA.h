// The portable runtime: the one layer of the library that calls the operating system.
#pragma once

#include "runtime/OsaAdapter.h"
#include "runtime/OsaDisk.h"
#include "runtime/OsaFile.h"
#include "runtime/OsaModule.h"
#include "runtime/OsaSocket.h"
#include "runtime/OsaString.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaThreadPool.h"
#include "runtime/OsaWindow.h"

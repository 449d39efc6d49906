#pragma once

// The whole syntax tree: Program, statements, expressions and their records.
#include "ast/expr.h"
#include "ast/node.h"
#include "ast/program.h"
#include "ast/stmt.h"
#include "ast/symbol.h"

// Framework management of the first-generation library.
//
// The configuration is one XML file per process, named by the client when it initialises the
// framework. Every constant is required; there are no defaults. Its layout:
//
//   <root>
//     <framework>
//       <exceptions><constants>
//         <EXCP_REPORT_TO_CONSOLE type="boolean">true</EXCP_REPORT_TO_CONSOLE>
//       </constants></exceptions>
//       <runtime_management><constants>
//         <RECORD_ERRLOG type="boolean">true</RECORD_ERRLOG>
//         <ERRLOG_FILE_PATH type="string">/var/log/app/errors.xml</ERRLOG_FILE_PATH>
//       </constants></runtime_management>
//       <garbage_collection><constants>
//         <MEMBLOCK_OBJPOOL_INIT_SIZE type="integer">1024</MEMBLOCK_OBJPOOL_INIT_SIZE>
//         <MEMBLOCK_OBJPOOL_INCREASING_FACTOR type="float">1.5</MEMBLOCK_OBJPOOL_INCREASING_FACTOR>
//       </constants></garbage_collection>
//     </framework>
//   </root>
//
// Elements are matched by local name (namespace prefixes are ignored) and case-sensitively; a
// value's "type" is one of "boolean" (exactly "true" or "false"), "integer" (signed 64-bit, base 10),
// "float" and "string", and must be the type its module reads. Among elements of the same name the
// first one counts; self-closing elements are ignored. A document type declaration is refused.
#ifndef QOX_X64_DBG_DLL_MANAGEMENT_H_
#define QOX_X64_DBG_DLL_MANAGEMENT_H_

#include "qox_x64_dbg_export.h"

#endif  // QOX_X64_DBG_DLL_MANAGEMENT_H_

// Validates an OpenAPI document file with swagger-parser; prints "valid" or
// the parser's message. Usage: node validate_openapi.js <node_modules> <file>
const SwaggerParser = require(require('path').join(process.argv[2], '@apidevtools/swagger-parser'));
SwaggerParser.validate(process.argv[3]).then(
  () => { console.log('valid'); },
  (e) => { console.log('invalid: ' + e.message); process.exitCode = 1; });

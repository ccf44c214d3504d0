/*
 * Supplies browser helpers that locate the zone and fetch JSON from it, plus the base path as a
 * script literal. The gh-api path under the base is tried first, then the __ZONE__ address, and
 * the choice is kept on window until zoneForget clears it.
 */
#include "server/cards_forge/zone.hpp"

#include "lib/text/escape.hpp"

namespace quillory::cards_forge {

// A card must fill in __ZONE__ before sending this; the guard keeps the first copy when several
// cards load.
const std::string_view kZoneFindScript = R"JS(if(!window.zoneFind){window.zoneBase=null;
window.zoneFind=function(bp){if(window.zoneBase)return Promise.resolve(window.zoneBase);
var local=(bp.slice(-1)==='/'?bp.slice(0,-1):bp)+'/gh-api';
return fetch(local+'/health').then(function(r){return r.ok?local:'__ZONE__';},function(){return '__ZONE__';})
.then(function(b){window.zoneBase=b;return b;});};
window.zoneForget=function(){window.zoneBase=null;};
window.zoneGet=function(bp,path){return zoneFind(bp).then(function(b){return fetch(b+path).then(function(r){
if(!r.ok)throw new Error('HTTP '+r.status);return r.json();}).then(function(j){return {base:b,result:(j&&j.result)||{}};});});};
window.zoneTime=function(u){return typeof u==='number'?new Date(u*1000).toLocaleString():'\u2013';};
window.zoneEsc=function(s){return String(s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;').replace(/"/g,'&quot;');};}
)JS";

std::string base_literal(std::string_view base) { return qy::text::js_string(base); }

}  // namespace quillory::cards_forge
